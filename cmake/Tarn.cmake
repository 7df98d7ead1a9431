# Build helpers shared by every library and program directory.

# tarn_library(NAME DEPS...): a static library from src/*.cpp with include/ public.
# Unit tests in tests/*.cpp become one GoogleTest binary NAME_tests;
# fuzz targets in fuzz/*.cpp become one libFuzzer binary each (fuzz_<file>).
function(tarn_library name)
  cmake_parse_arguments(T "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(srcs)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${T_DEPS})
  else()
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${T_DEPS})
  endif()
  tarn_tests(${name}_tests DEPS ${name} ${T_TEST_DEPS})
  tarn_fuzzers(DEPS ${name})
endfunction()

# tarn_tests(NAME DEPS...): tests/*.cpp of the current directory as one GoogleTest binary.
function(tarn_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  if(NOT TARN_TESTS)
    return()
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(${name} ${tsrcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # GoogleTest's assertion macros expand to an if/else of their own.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  target_compile_definitions(${name} PRIVATE TARN_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # The fuzz build compiles the tests for clang's lock analysis; the
  # sanitizer build runs them.
  if(TARN_FUZZ)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 120)
endfunction()

# tarn_fuzzers(DEPS...): each fuzz/*.cpp of the current directory as a libFuzzer binary.
function(tarn_fuzzers)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  if(NOT TARN_FUZZ)
    return()
  endif()
  file(GLOB fsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(f ${fsrcs})
    get_filename_component(base ${f} NAME_WE)
    add_executable(fuzz_${base} ${f})
    set_target_properties(fuzz_${base} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_libraries(fuzz_${base} PRIVATE ${T_DEPS})
    target_link_options(fuzz_${base} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# tarn_module(NAME SOURCES... DEPS...): a tool module shared by programs,
# built once as an object library in the folder where it lives. A program (or
# a test) that lists NAME among its DEPS gets its objects, this folder for its
# headers and its DEPS; objects come only to a target that lists the module
# itself, so a program lists every module it uses.
function(tarn_module name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${T_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${T_DEPS})
endfunction()

# tarn_program(NAME SOURCES... DEPS...): a program in build/bin.
function(tarn_program name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
