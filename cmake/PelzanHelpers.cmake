# Shared build helpers for the project's own code.

add_library(pelzan_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pelzan_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Werror)
else()
  # Other compilers (clang in the fuzz build) warn without failing: the code is kept clean for GCC.
  target_compile_options(pelzan_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endif()

set(PELZAN_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")

# pelzan_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of the project's own code; headers are included as "module/header.hpp"
# from src/ and libs/.
function(pelzan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PELZAN_SOURCE_ROOT}/src" "${PELZAN_SOURCE_ROOT}/libs")
  target_link_libraries(${name} PRIVATE pelzan_warnings ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
endfunction()

# pelzan_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL])
# A GoogleTest executable whose cases are discovered when the tests run.
function(pelzan_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # A test labelled no-sanitize runs in the normal pass only; the sanitizer build must not
  # spend its time compiling it. Its folder leaves it out with if(NOT PELZAN_SANITIZE).
  if(PELZAN_SANITIZE AND "no-sanitize" IN_LIST ARG_LABELS)
    message(FATAL_ERROR "${name} is labelled no-sanitize: define it only when PELZAN_SANITIZE is off")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PELZAN_SOURCE_ROOT}/src" "${PELZAN_SOURCE_ROOT}/libs" "${PELZAN_SOURCE_ROOT}/tests")
  target_link_libraries(${name} PRIVATE pelzan_warnings ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELZAN_TEST_DATA_DIR="${PELZAN_SOURCE_ROOT}/tests/data"
    PELZAN_SOURCE_DIR="${PELZAN_SOURCE_ROOT}"
    PELZAN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial})
  # Discovery hands its properties on as a flat list, which would split a list of labels; the
  # labels are set by a script that runs after the discovered tests are defined, over the
  # list of their names that discovery leaves in ${name}_TESTS.
  if(ARG_LABELS)
    set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_script}"
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  endif()
endfunction()

# pelzan_bench(NAME SOURCES ... [LIBS ...])
function(pelzan_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PELZAN_SOURCE_ROOT}/src" "${PELZAN_SOURCE_ROOT}/libs")
  target_link_libraries(${name} PRIVATE pelzan_warnings ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
