# Compiler warnings, sanitizers and the test registration helper shared by every layer.

option(QUILLSORT_WERROR "Treat compiler warnings as errors" ON)
option(QUILLSORT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(QUILLSORT_WARNINGS
    -Wall -Wextra -Wnon-virtual-dtor -Wsuggest-override -Wmissing-declarations
    -Wimplicit-fallthrough -Wcast-qual -Wformat=2 -Wundef)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports false -Wrestrict and -Wstringop-overflow warnings inside libstdc++'s string
  # code, and false -Wmaybe-uninitialized ones on std::optional, when optimising; they are not
  # about our code.
  list(APPEND QUILLSORT_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-maybe-uninitialized)
endif()
if(QUILLSORT_WERROR)
  list(APPEND QUILLSORT_WARNINGS -Werror)
endif()

add_library(quillsort_options INTERFACE)
target_compile_options(quillsort_options INTERFACE ${QUILLSORT_WARNINGS})
target_compile_definitions(quillsort_options INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
target_include_directories(quillsort_options INTERFACE ${PROJECT_SOURCE_DIR})

if(QUILLSORT_SANITIZE)
  set(QUILLSORT_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                                -fno-sanitize-recover=undefined)
  add_compile_options(${QUILLSORT_SANITIZER_FLAGS})
  add_link_options(${QUILLSORT_SANITIZER_FLAGS})
endif()

# The fuzz build: clang only, every target compiled with coverage for libFuzzer and with the
# address and undefined-behaviour checks; fuzz/ adds the fuzz targets. Use a build folder of its
# own (scripts/fuzz-smoke does).
option(QUILLSORT_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(QUILLSORT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLSORT_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(QUILLSORT_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
  add_compile_options(${QUILLSORT_FUZZ_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

include(GoogleTest)
find_package(GTest REQUIRED)

# quillsort_add_test(NAME SOURCES... [LIBS libs...])
# Builds one GoogleTest executable and registers each of its tests with CTest.
function(quillsort_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillsort_options ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QUILLSORT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUILLSORT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY QUILLSORT_REGISTERED_TESTS ${ARG_SOURCES})
endfunction()

# quillsort_layer_sources(VAR DIR): the non-test sources of one layer folder (not recursive).
function(quillsort_layer_sources var dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# quillsort_layer_tests(VAR DIR): the test sources of one layer folder (not recursive).
function(quillsort_layer_tests var dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(${var} ${tests} PARENT_SCOPE)
endfunction()
