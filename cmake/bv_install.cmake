# What an install makes: the built programs under the product home's bin/ (the service units in
# packaging/systemd name them there) and the units themselves.
set(BV_PRODUCT_HOME /usr/local/brevan CACHE PATH "The product home the programs are installed under")
foreach(program tapecore trapsentry repostash)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${BV_PRODUCT_HOME}/bin)
  endif()
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/tapecore.service ${CMAKE_SOURCE_DIR}/packaging/systemd/trapsentry.service
        DESTINATION lib/systemd/system)
