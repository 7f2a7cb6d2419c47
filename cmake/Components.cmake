# Helpers shared by every component's CMakeLists.txt.
include(GoogleTest)

# Warnings for our own code (third-party sources are built without them).
# GCC 12's array-bounds and stringop checks misfire on inlined std::string moves
# (more so at -O1 and on 32-bit ARM); out-of-bounds accesses are caught at run
# time by the sanitizer build instead.
function(wendral_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
  endif()
endfunction()

# Unity builds: a library or test binary declared with UNITY compiles its sources in batches,
# each batch one translation unit, so that the headers and the templates every file
# instantiates are compiled once per batch instead of once per file (most of a test
# file's compile time). The files of such a target must not define the same name at
# file scope (anonymous namespaces included): shared helpers go in a shared header.
# A file that cannot join a batch sets SKIP_UNITY_BUILD_INCLUSION.
# -DWENDRAL_UNITY_BATCH=0 puts each target in one batch (the check that no two files
# clash, whatever the batches); -DWENDRAL_UNITY=OFF compiles file by file.
option(WENDRAL_UNITY "Compile the marked targets in unity batches" ON)
set(WENDRAL_UNITY_BATCH 8 CACHE STRING "Source files per unity batch (0: one batch)")

# GCC 12's maybe-uninitialized check misfires on std::variant moves inlined into test
# bodies, and a batch gives it more to inline (seen at -O1 with the sanitizers).
function(wendral_unity target)
  if(WENDRAL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${WENDRAL_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()

# wendral_library(<name> DIRS <dir>... DEPS <target>... [PRIVATE_DEPS <target>...] [UNITY])
# A static library from every .cpp in the given folders. UNITY compiles it in unity
# batches (the same rules as for test binaries, see wendral_unity).
function(wendral_library name)
  cmake_parse_arguments(ARG "UNITY" "" "DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    wendral_warnings(${name})
    target_precompile_headers(${name} PRIVATE <fmt/format.h> <string> <vector> <memory> <optional>)
    if(ARG_UNITY)
      wendral_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test code (the test binaries and their shared helpers) is compiled without
# optimisation in the two test builds: it halves the time of compiling it, and what
# the tests exercise, the libraries, keeps the build's own -O1. The sanitizers
# check unoptimised code just as well. Nor does it carry line tables: a failed
# assertion names its own file and line, and the libraries' frames in a sanitizer
# report keep theirs.
function(wendral_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Sanitize,ArmTest>:-O0>
                                           $<$<CONFIG:Sanitize>:-g0>)
endfunction()

# Which test binaries a build makes: all when empty, else only those named (the
# ThreadSanitizer build takes the ones whose tests run threads; the corpus
# replays are named "fuzz_replays", the checks of the benchmarks' output
# "bench_output").
set(WENDRAL_TEST_BINARIES "" CACHE STRING "Test binaries to build (empty: all)")

# wendral_test_binary_wanted(<name> <out variable>)
function(wendral_test_binary_wanted name out)
  if(NOT WENDRAL_BUILD_TESTS)
    set(${out} FALSE PARENT_SCOPE)
  elseif(NOT WENDRAL_TEST_BINARIES OR name IN_LIST WENDRAL_TEST_BINARIES)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The precompiled headers of the test binaries: every test file parses GoogleTest and fmt.
set(WENDRAL_TEST_PCH <gtest/gtest.h> <fmt/format.h> <string> <vector> <memory> <optional>
                     <functional> <map>)

# The main() of every test binary, compiled once.
if(WENDRAL_BUILD_TESTS)
  add_library(wendral_test_main STATIC EXCLUDE_FROM_ALL
              ${PROJECT_SOURCE_DIR}/common/testing/main/test_main.cpp)
  target_link_libraries(wendral_test_main PRIVATE GTest::gtest)
  wendral_warnings(wendral_test_main)
  wendral_test_code(wendral_test_main)
endif()

# wendral_test_support(<name> SOURCES <file>... DEPS <target>... [UNITY])
# Helpers that several test binaries or benchmarks share (fakes, rigs, cached keys), built
# once as a static library. wendral_tests leaves these files out of its folders' globs, so
# list a helper here before the tests of its own folder. UNITY compiles it in unity batches.
function(wendral_test_support name)
  if(NOT WENDRAL_BUILD_TESTS AND NOT WENDRAL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} wendral_testing GTest::gtest GTest::gmock)
  # No precompiled header: it costs about as much as three of these files parsing
  # GoogleTest themselves.
  wendral_warnings(${name})
  wendral_test_code(${name})
  if(ARG_UNITY)
    wendral_unity(${name})
  endif()
  set(absolute)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND absolute "${source}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY WENDRAL_TEST_SUPPORT_SOURCES ${absolute})
endfunction()

# wendral_tests(<name> DIRS <dir>... DEPS <target>... [LABELS <label>...] [UNITY])
# One GoogleTest binary from every .cpp in the folders (tests and their helpers), each test
# registered with ctest. Tests labelled netns need root and run on the host only. UNITY
# compiles the binary in unity batches.
function(wendral_tests name)
  wendral_test_binary_wanted(${name} wanted)
  if(NOT wanted)
    return()
  endif()
  cmake_parse_arguments(ARG "UNITY" "TIMEOUT" "DIRS;DEPS;LABELS" ${ARGN})
  # Namespace tests run as root on the host only: a cross build never runs them.
  if(CMAKE_CROSSCOMPILING AND "netns" IN_LIST ARG_LABELS)
    return()
  endif()
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  get_property(support GLOBAL PROPERTY WENDRAL_TEST_SUPPORT_SOURCES)
  if(support)
    list(REMOVE_ITEM sources ${support})
  endif()
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} wendral_testing wendral_test_main
                                        GTest::gtest GTest::gmock)
  wendral_warnings(${name})
  # Every test file parses GoogleTest and fmt: parse them once per binary.
  target_precompile_headers(${name} PRIVATE ${WENDRAL_TEST_PCH})
  wendral_test_code(${name})
  if(ARG_UNITY)
    wendral_unity(${name})
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "WENDRAL_TEST_CACHE=${CMAKE_BINARY_DIR}/test-cache")
endfunction()

# wendral_benchmark(<name> SOURCES <file>... DEPS <target>...)
# Built by default on the host; ctest runs none for its figures, only the check of
# what each gives a script (bench/CMakeLists.txt).
function(wendral_benchmark name)
  if(NOT WENDRAL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  wendral_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY WENDRAL_BENCHMARKS ${name})
endfunction()
