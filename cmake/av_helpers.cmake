# Helpers shared by the source, test, fuzz and bench folders.

# av_library(<name> DEPS <libs...> [EXCLUDE <files...>] [SOURCES <files...>]): a
# static library from every .cpp below the calling folder except the EXCLUDE
# files (relative to the folder), plus SOURCES (generated ones), with src/ as the
# include root.
function(av_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Runs each test command; as root, in a mount namespace of its own with a
# fresh tmpfs on /tmp, so that no real-time protection on the machine sees the
# detectable files tests write.
set(AV_TEST_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/run_with_private_tmp.sh)

# Test files compiled together in one unit (0: a whole suite in one).
set(AV_TEST_BATCH_SIZE 8 CACHE STRING "Test files compiled together in one unit (0: a whole suite)")

# Test suites that also run under the sanitizers (the parsers of untrusted input).
set_property(GLOBAL PROPERTY AV_SANITIZE_TARGETS "")

# Test suites that also run under ThreadSanitizer (the threaded application code).
set_property(GLOBAL PROPERTY AV_TSAN_TARGETS "")

# av_test_suite(<folder> LIBS <libs...> [SANITIZE] [TSAN]): one GoogleTest
# executable from tests/<folder>/*_test.cpp, registered with CTest under the
# label <folder>; SANITIZE labels it "<folder>-sanitize" instead (ctest -L takes
# a regular expression, so -L sanitize selects it) and puts it into the
# sanitizer build; TSAN appends "-tsan" to the label (-L tsan selects it) and
# puts it into the ThreadSanitizer build. One label only: gtest_discover_tests
# passes a list of labels on as separate arguments, losing all but the first.
function(av_test_suite folder)
  cmake_parse_arguments(ARG "SANITIZE;TSAN" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${folder}_tests)
  add_executable(${target} ${sources})
  # The suites' files share their heavy headers (GoogleTest, JSON), so they are
  # compiled a few at a time in one unit: names at file scope must not repeat
  # within a suite.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${AV_TEST_BATCH_SIZE})
  # The suites' own code runs briefly: -O1 halves their compile time, the
  # largest part of a build, while the code under test keeps its build's level.
  target_compile_options(${target} PRIVATE -O1)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} av_test_support GTest::gtest GTest::gtest_main)
  set(label ${folder})
  if(ARG_SANITIZE)
    string(APPEND label -sanitize)
    set_property(GLOBAL APPEND PROPERTY AV_SANITIZE_TARGETS ${target})
  endif()
  if(ARG_TSAN)
    string(APPEND label -tsan)
    set_property(GLOBAL APPEND PROPERTY AV_TSAN_TARGETS ${target})
  endif()
  # As root every test runs with a private /tmp (see the script).
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${AV_TEST_LAUNCHER})
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS ${label})
endfunction()
