# The manual pages: Markdown under docs/man/, turned into roff under the build tree's man/ by
# go-md2man (Debian's go-md2man, which scripts/install-deps installs). The roff is built, never kept
# in the sources.
find_program(GO_MD2MAN go-md2man)
file(GLOB bv_man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.md)
if(NOT GO_MD2MAN)
  message(WARNING "go-md2man not found (scripts/install-deps installs it): the manual pages are not built")
else()
  set(bv_man_pages)
  foreach(md IN LISTS bv_man_sources)
    get_filename_component(page ${md} NAME_WLE)          # tapecore.8
    string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
    set(out ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${GO_MD2MAN} -in ${md} -out ${out}
      DEPENDS ${md}
      COMMENT "Manual page ${page}")
    list(APPEND bv_man_pages ${out})
    install(FILES ${out} DESTINATION share/man/man${section})
  endforeach()
  add_custom_target(man ALL DEPENDS ${bv_man_pages})
endif()
