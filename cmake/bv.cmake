# Helpers every module uses, so warnings, include paths and test time-outs stay uniform.

set(BV_WARNINGS -Wall -Wextra -Werror)
if(BV_SANITIZE OR BV_TSAN)
  # The sanitizers' instrumentation makes GCC see uninitialised reads inside the standard library.
  list(APPEND BV_WARNINGS -Wno-maybe-uninitialized)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
  # GCC 12's -O3 inlining of the standard library (std::string's operator+ among them) reports
  # overlaps, bounds and unset values that cannot occur: warnings there, errors in every other build.
  list(APPEND BV_WARNINGS -Wno-error=restrict -Wno-error=array-bounds -Wno-error=maybe-uninitialized
       -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()
set(BV_TEST_TIMEOUT 120 CACHE STRING "Seconds each test may run")

# The warnings and include rules of the project's own code on a library target: its folder (and any
# INCLUDE dirs) on its users' include path, LIBS linked publicly.
function(_bv_library_rules name)
  cmake_parse_arguments(A "" "" "LIBS;INCLUDE" ${ARGN})
  target_compile_options(${name} PRIVATE ${BV_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${A_INCLUDE})
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# bv_library(name SOURCES ... [LIBS ...] [INCLUDE dir...])
# A static library of the project's own code; its folder is on its users' include path.
function(bv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  _bv_library_rules(${name} LIBS ${A_LIBS} INCLUDE ${A_INCLUDE})
endfunction()

# bv_object_library(name SOURCES ... [LIBS ...] [INCLUDE dir...])
# The object files of the project's own code under the rules of bv_library, for code built into both
# a static and a shared library. A static library made with bv_library(x LIBS name) holds the objects;
# a shared one takes $<TARGET_OBJECTS:name> and leaves LIBS to the programs that link it.
function(bv_object_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDE" ${ARGN})
  add_library(${name} OBJECT ${A_SOURCES})
  _bv_library_rules(${name} LIBS ${A_LIBS} INCLUDE ${A_INCLUDE})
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
  set_property(TARGET ${name} PROPERTY BV_TEST ON)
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
