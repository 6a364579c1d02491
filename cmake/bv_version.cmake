# The project's version and the source revision this tree was configured from, for the programs'
# --version: one generated header, reached through the bvversion target.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE BV_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE bv_git_rc ERROR_QUIET)
if(NOT bv_git_rc EQUAL 0 OR BV_REVISION STREQUAL "")
  set(BV_REVISION unknown)
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} diff --quiet HEAD --
                  RESULT_VARIABLE bv_git_dirty ERROR_QUIET)
  if(NOT bv_git_dirty EQUAL 0)
    string(APPEND BV_REVISION "-modified")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/bv_version.h.in ${CMAKE_BINARY_DIR}/generated/bv_version.h @ONLY)
add_library(bvversion INTERFACE)
target_include_directories(bvversion INTERFACE ${CMAKE_BINARY_DIR}/generated)
