# Shared build helpers for the project's own code.

add_library(pelzan_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(pelzan_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow=local $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wno-missing-field-initializers
    -Werror)
else()
  # Other compilers (clang in the fuzz build) warn without failing: the code is kept clean for GCC.
  target_compile_options(pelzan_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
endif()

set(PELZAN_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")

# pelzan_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A library of the project's own code (static, or shared with PELZAN_SHARED_LIBS); headers are
# included as "module/header.hpp" from src/ and libs/.
function(pelzan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(PELZAN_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC "${PELZAN_SOURCE_ROOT}/src" "${PELZAN_SOURCE_ROOT}/libs")
  target_link_libraries(${name} PRIVATE pelzan_warnings ${ARG_DEPS} PUBLIC ${ARG_PUBLIC_DEPS})
  if(PELZAN_SANITIZE)
    # The sanitizer build exists for its tests: a library is built there when a test or a
    # helper program of the tests links it, and a library only the program links (the
    # program itself is left out there too) is not compiled at all.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# The paths tests need (tests/support/support/test_paths.hpp): one generated source holds them,
# so that the objects of the tests themselves are the same in every clone.
configure_file("${CMAKE_CURRENT_LIST_DIR}/test_paths.cpp.in" "${CMAKE_BINARY_DIR}/generated/test_paths.cpp" @ONLY)
add_library(pelzan_test_paths STATIC "${CMAKE_BINARY_DIR}/generated/test_paths.cpp"
            "${PELZAN_SOURCE_ROOT}/tests/support/support/json_printer.cpp")
target_include_directories(pelzan_test_paths PUBLIC "${PELZAN_SOURCE_ROOT}/tests/support")
target_link_libraries(pelzan_test_paths PUBLIC nlohmann_json::nlohmann_json)

# pelzan_use_test_paths(TARGET): the target's sources see PELZAN_SOURCE_DIR, PELZAN_TEST_DATA_DIR,
# PELZAN_BINARY_DIR and testsupport::in_build without including anything.
function(pelzan_use_test_paths target)
  target_link_libraries(${target} PRIVATE pelzan_test_paths)
  target_compile_options(${target} PRIVATE -include "${PELZAN_SOURCE_ROOT}/tests/support/support/test_paths.hpp")
endfunction()

# pelzan_build_path(FILE): FILE (a path of the build folder, generator expressions allowed)
# relative to the build folder, for a compile definition that testsupport::in_build reads back.
function(pelzan_build_path out file)
  set(${out} "$<PATH:RELATIVE_PATH,${file},${CMAKE_BINARY_DIR}>" PARENT_SCOPE)
endfunction()

# pelzan_test_settings(TARGET): what a test program's own sources compile with. The shared
# precompiled header's host below takes the same, as a precompiled header holds only where the
# options that shape it are those of the source that uses it.
function(pelzan_test_settings target)
  target_include_directories(${target} PRIVATE "${PELZAN_SOURCE_ROOT}/src" "${PELZAN_SOURCE_ROOT}/libs" "${PELZAN_SOURCE_ROOT}/tests")
  # The libraries of the shared precompiled header, so that every test program compiles with the
  # macros it was compiled with.
  target_link_libraries(${target} PRIVATE pelzan_warnings GTest::gtest GTest::gmock GTest::gtest_main pelzan_test_paths
                        nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  # In an optimised build a test program's own sources (its cases, not the code they test)
  # compile with -Og: GoogleTest's macros cost the optimiser a quarter of their compile time at
  # -O2 and gain the tests nothing. The libraries under test keep the build's optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  # Frame pointers in the tests' own code, which both builds share, so that the sanitizers' reports
  # in the sanitizer build show whole stacks through it. -pthread for all, as GTK's flags bring it
  # to some: it defines a macro the precompiled header must agree on.
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer -pthread)
endfunction()

# The headers nearly every test source includes (tests/support/support/test_pch.hpp, and
# test_paths.hpp, which pelzan_use_test_paths force-includes elsewhere) are compiled once, by a
# small program of their own, into one precompiled header every test program uses. Its command
# is the same in both build folders, so the compiler cache hands the sanitizer build the normal
# build's header, and with it the test objects compiled against it.
function(pelzan_test_pch_host)
  add_executable(pelzan_test_pch "${PELZAN_SOURCE_ROOT}/tests/support/support/test_pch_host.cpp")
  pelzan_test_settings(pelzan_test_pch)
  target_precompile_headers(pelzan_test_pch PRIVATE
    "${PELZAN_SOURCE_ROOT}/tests/support/support/test_pch.hpp"
    "${PELZAN_SOURCE_ROOT}/tests/support/support/test_paths.hpp")
endfunction()

# Whether a test program runs as one test (all its cases in one process) rather than one test a
# case. Under the sanitizers a program's start costs a third of a second or more (the instrumented
# libraries' relocations and globals), as much as most of its cases together; the sanitizer pass
# therefore starts each program once. The normal pass, whose programs start in a few
# milliseconds, keeps one test a case, each in a fresh process.
option(PELZAN_TEST_WHOLE_PROGRAMS "Run each test program as one test" ${PELZAN_SANITIZE})

# pelzan_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL] [DESKTOP])
# A GoogleTest executable whose cases are discovered when the tests run. TIMEOUT is a case's
# (a whole program gets three times as long). SERIAL runs each case with no other test beside it.
# DESKTOP marks a program whose cases start a desktop of their own (a display, a sound server,
# the real program) and wait on it in real time: they run beside other tests, but no more of them
# at once than the run's "desktops" resource allows (scripts/test gives ctest a resource file; a
# plain ctest run does not limit them).
function(pelzan_test name)
  cmake_parse_arguments(ARG "SERIAL;DESKTOP" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  # A test labelled no-sanitize runs in the normal pass only; the sanitizer build must not
  # spend its time compiling it. Its folder leaves it out with if(NOT PELZAN_SANITIZE).
  if(PELZAN_SANITIZE AND "no-sanitize" IN_LIST ARG_LABELS)
    message(FATAL_ERROR "${name} is labelled no-sanitize: define it only when PELZAN_SANITIZE is off")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  pelzan_test_settings(${name})
  target_precompile_headers(${name} REUSE_FROM pelzan_test_pch)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(desktop_properties "")
  if(ARG_SERIAL)
    set(desktop_properties RUN_SERIAL TRUE)
  elseif(ARG_DESKTOP)
    set(desktop_properties RESOURCE_GROUPS "desktops:1")
  endif()
  if(PELZAN_TEST_WHOLE_PROGRAMS)
    math(EXPR program_timeout "${ARG_TIMEOUT} * 3")
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${program_timeout} ${desktop_properties})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    return()
  endif()
  # Discovery lists a program's tests when ctest starts it; a sanitizer build starting on a
  # loaded machine may take far longer than the default five seconds to list them.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${desktop_properties})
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
