# Helpers every module uses, so warnings, include paths and test time-outs stay uniform.

set(BV_WARNINGS -Wall -Wextra -Werror)
if(BV_SANITIZE OR BV_TSAN)
  # The sanitizers' instrumentation makes GCC see uninitialised reads inside the standard library.
  list(APPEND BV_WARNINGS -Wno-maybe-uninitialized)
endif()
set(BV_TEST_TIMEOUT 120 CACHE STRING "Seconds each test may run")

# bv_library(name SOURCES ... [LIBS ...] [INCLUDE dir...])
# A static library of the project's own code; its folder is on its users' include path.
function(bv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDE})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# bv_object_library(name SOURCES ... [LIBS ...] [INCLUDE dir...])
# The object files of the project's own code, with the warnings and include rules of bv_library, for
# the libraries that are built twice from one set of sources (a static and a shared library). LIBS
# give include paths and link requirements to whoever links the objects, never to the objects' own
# archive.
function(bv_object_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDE" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDE})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# bv_program(name SOURCES ... [LIBS ...])
function(bv_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# bv_test(name SOURCES ... [LIBS ...])
# A GoogleTest binary; each test case runs as its own CTest test with a time-out.
function(bv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} bvtestsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${BV_TEST_TIMEOUT})
endfunction()

# bv_bench(name SOURCES ... [LIBS ...])
function(bv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS} -O2)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()
