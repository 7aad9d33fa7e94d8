# Project-wide helpers. Every library, test, benchmark and fuzz target goes through these,
# so warnings, sanitizers and test discovery stay the same everywhere.
include_guard(GLOBAL)
include(GoogleTest)

set(BRENIC_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(BRENIC_WARNINGS -Wall -Wextra)
# BRENIC_WERROR turns every warning into an error (CI's normal tree sets it).
option(BRENIC_WERROR "treat compiler warnings as errors" OFF)
if(BRENIC_WERROR)
  list(APPEND BRENIC_WARNINGS -Werror)
endif()

# Compile costs. Test code (tests, their helper programs and fixtures) is built with -O1 and line
# tables only (-g1): full debug info at -O1 and above runs variable tracking over every long test
# body, which doubled the test sources' compile time, and a failing test still gets file and line
# in its stack. Benchmarks keep -O2, so their figures stay those of the engine's code, with line
# tables. Sanitizer and fuzz trees carry line tables only: their reports name file and line, and
# those trees are built only to run the tests. The AddressSanitizer and ThreadSanitizer trees also
# compile the engine's code at -O1, the level those sanitizers are made for: a third less compile
# time than -O2, while their tests' time goes to the software GPU, ffmpeg and the sanitizer itself.
# Every GoogleTest assertion carries __FILE__: relative to the source folder, a fresh clone in
# another folder gets the same preprocessed test code and so hits the compiler cache.
set(BRENIC_SOURCE_PREFIX_MAP -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
# The engine's own code in the normal tree carries line tables only too: its crash reports and
# profiles name file and line, and full debug info (variable tracking at -O2) cost it over a
# quarter of its compile time.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(BRENIC_TEST_CODE_FLAGS -O1 -g1 ${BRENIC_SOURCE_PREFIX_MAP})
# In the AddressSanitizer and ThreadSanitizer trees test code is built with -Og instead: with the
# sanitizers' instrumentation the largest test batch compiles in 22 s instead of 32 s, and those
# trees' tests spend their time in the engine's code, the software GPU and ffmpeg, not in test
# bodies. -Og's flow analysis is shallower and gives false maybe-uninitialized warnings in the
# standard library's headers; the normal tree still checks test code with that warning at -O1.
if(BRENIC_SANITIZE STREQUAL "address" OR BRENIC_SANITIZE STREQUAL "thread")
  set(BRENIC_TEST_CODE_FLAGS -Og -g1 -Wno-maybe-uninitialized ${BRENIC_SOURCE_PREFIX_MAP})
endif()

# Unity builds: each target compiles its sources in batches of 8 per translation unit, which parses
# the shared heavy headers (GoogleTest, Boost.JSON, the engine's own) once per batch instead of once
# per file. Sources must therefore not clash at file scope: file-local helpers carry distinct names
# or come from one shared header. Turn it off to compile file by file (e.g. while editing one).
option(BRENIC_UNITY "compile each target as a unity build" ON)
if(BRENIC_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  # GCC spares only the main file from -Wsubobject-linkage, since a class defined in a .cpp cannot
  # have a second definition. In a batch every source is an included file, so each source's private
  # State or Impl holding its file-local types would be flagged, though still defined only once.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND BRENIC_WARNINGS -Wno-subobject-linkage)
  endif()
endif()
set(BRENIC_BENCH_CODE_FLAGS -g1 ${BRENIC_SOURCE_PREFIX_MAP})

# lld links the large test programs about three times faster than the default linker (a sanitized
# test program: 4.3 s of CPU with ld, 1.6 s with lld), and every tree links dozens of them.
find_program(BRENIC_LLD ld.lld)
if(BRENIC_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(BRENIC_SAN_FLAGS "")
if(BRENIC_SANITIZE STREQUAL "address")
  set(BRENIC_SAN_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
elseif(BRENIC_SANITIZE STREQUAL "thread")
  set(BRENIC_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT BRENIC_SANITIZE STREQUAL "")
  message(FATAL_ERROR "BRENIC_SANITIZE must be '', address or thread")
endif()
if(BRENIC_FUZZ)
  set(BRENIC_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(BRENIC_SAN_FLAGS)
  add_compile_options(${BRENIC_SAN_FLAGS} $<$<NOT:$<BOOL:${BRENIC_FUZZ}>>:-O1> -g1)
  add_link_options(${BRENIC_SAN_FLAGS})
  add_compile_definitions(BRENIC_SANITIZED=1)
endif()

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

function(brenic_target_defaults target)
  target_compile_options(${target} PRIVATE ${BRENIC_WARNINGS})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${BRENIC_ROOT}>)
endfunction()

# brenic_test_code(<target>...): the target is test code (a fixture library or a helper program the
# tests start) and is compiled as such.
function(brenic_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${BRENIC_TEST_CODE_FLAGS})
  endforeach()
endfunction()

# brenic_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES, every *.cpp of the calling folder (not its subfolders) is compiled.
function(brenic_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  brenic_target_defaults(${target})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# brenic_tests(<target> [SOURCES ...] DEPS ... [LABELS ...] [TSAN] [TIMEOUT s] [CPU n]
#              [CPU_OF <test> <n> ...] [REALTIME <suite> <n> ...] [PROPERTIES ...])
# Without SOURCES, every tests/*.cpp of the calling folder. TSAN marks the target as one the
# ThreadSanitizer tree builds and runs; that tree skips every other test target.
# CPU: the quarters of a core each test keeps busy while it runs (default 1); CPU_OF sets it for
# single tests of the target. ctest runs four such slots per core (scripts/test.sh), so tests that
# mostly wait run side by side while those that compute get the cores they need.
# REALTIME: GoogleTest suites whose tests stream in real time through real peers (ffmpeg, nginx,
# SRT), each with the quarters of a core it keeps busy. Their tests carry the label "realtime",
# which scripts/test.sh runs in a pass of its own: beside tests that compute, a peer starved of
# the CPU falls behind the clock and the stream stalls.
function(brenic_tests target)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT;CPU" "SOURCES;DEPS;LABELS;PROPERTIES;CPU_OF;REALTIME" ${ARGN})
  if(BRENIC_FUZZ)
    return()
  endif()
  if(BRENIC_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  brenic_target_defaults(${target})
  brenic_test_code(${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads
    brenic_test_private_user)
  if(NOT BRENIC_SANITIZE)
    target_link_libraries(${target} PRIVATE brenic_crash_report)
  endif()
  if(BRENIC_SANITIZE STREQUAL "address")
    # Discovery and every test run go through it (see the script).
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/bin/bash;${BRENIC_ROOT}/scripts/asan_test.sh")
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_TSAN AND ARG_LABELS)
    # gtest_discover_tests passes one label only: a second one would silently drop "tsan".
    message(FATAL_ERROR "${target}: TSAN targets take no other LABELS")
  endif()
  if(ARG_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY BRENIC_TSAN_TARGETS ${target})
  endif()
  if(NOT ARG_CPU)
    set(ARG_CPU 1)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}" PROCESSORS ${ARG_CPU} ${ARG_PROPERTIES})
  if(ARG_CPU_OF OR ARG_REALTIME)
    # Read by ctest after the discovered tests: a name that no longer exists is an error there.
    # gtest_discover_tests lists the target's tests in <target>_TESTS.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_cpu.cmake)
    set(text "")
    while(ARG_CPU_OF)
      list(POP_FRONT ARG_CPU_OF test n)
      string(APPEND text "set_tests_properties([==[${test}]==] PROPERTIES PROCESSORS ${n})\n")
    endwhile()
    list(APPEND labels realtime)
    while(ARG_REALTIME)
      list(POP_FRONT ARG_REALTIME suite n)
      string(APPEND text "foreach(test IN LISTS ${target}_TESTS)\n"
                         "  if(test MATCHES [==[^${suite}\\.]==])\n"
                         "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\" PROCESSORS ${n})\n"
                         "  endif()\n"
                         "endforeach()\n")
    endwhile()
    file(WRITE ${script} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# brenic_benchmark(<target> SOURCES ... DEPS ...): Google Benchmark programs, never run by CI.
# They link the counting allocator so allocation figures are real.
# Each is also a dependency of brenic_benchmarks; with BRENIC_BENCH_IN_ALL off, only of that (the
# test command builds them beside the tests, after the trees the tests need).
function(brenic_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  if(NOT BRENIC_BENCH_IN_ALL)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT TARGET brenic_benchmarks)
    add_custom_target(brenic_benchmarks)
  endif()
  add_dependencies(brenic_benchmarks ${target})
  brenic_target_defaults(${target})
  target_compile_options(${target} PRIVATE ${BRENIC_BENCH_CODE_FLAGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} brenic_alloc_hook benchmark::benchmark Threads::Threads)
endfunction()

# brenic_fuzz_target(<target> SOURCES ... DEPS ... CORPUS <dir> RUNS n [SECONDS n] [SEED n])
# Only in the BRENIC_FUZZ tree (clang); registered as a test that runs RUNS inputs (the count one
# free core gets through in about a minute), ending after SECONDS (default 480) at the latest, with
# a fixed SEED when given so a run can be repeated. A count rather than a time: the test command
# fuzzes beside other tests at idle priority, and the same count is the same fuzzing however busy
# the machine is.
function(brenic_fuzz_target target)
  cmake_parse_arguments(ARG "" "CORPUS;RUNS;SECONDS;SEED" "SOURCES;DEPS" ${ARGN})
  if(NOT BRENIC_FUZZ)
    return()
  endif()
  if(NOT ARG_RUNS)
    message(FATAL_ERROR "brenic_fuzz_target(${target}): RUNS is required")
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 480)
  endif()
  set(seed "")
  if(ARG_SEED)
    set(seed -seed=${ARG_SEED})
  endif()
  add_executable(${target} ${ARG_SOURCES})
  brenic_target_defaults(${target})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus)
  add_test(NAME ${target}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${target}> -runs=${ARG_RUNS} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
            ${seed} ${work} ${ARG_CORPUS})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 600
    FIXTURES_REQUIRED ${target}-dir)
  add_test(NAME ${target}-dir COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  set_tests_properties(${target}-dir PROPERTIES FIXTURES_SETUP ${target}-dir)
  set_property(GLOBAL APPEND PROPERTY BRENIC_FUZZ_TARGETS ${target})
endfunction()

# Called once at the end of the top-level list: aggregate targets for the sanitizer trees.
function(brenic_finish)
  get_property(tsan GLOBAL PROPERTY BRENIC_TSAN_TARGETS)
  add_custom_target(brenic_tsan_tests)
  if(tsan)
    add_dependencies(brenic_tsan_tests ${tsan})
  endif()
  get_property(fuzz GLOBAL PROPERTY BRENIC_FUZZ_TARGETS)
  add_custom_target(brenic_fuzz_targets)
  if(fuzz)
    add_dependencies(brenic_fuzz_targets ${fuzz})
  endif()
endfunction()

# brenic_test_helper(<tests target> <helper target> SOURCE <file> DEFINE <macro>)
# brenic_test_path(<tests> <macro> <path>): hands a file of the build (e.g. $<TARGET_FILE:x>) or of
# the sources to a test target as the string macro <macro>. The macro's text holds the path relative
# to the test program's folder, resolved when the tests run (platform/base/tests/beside_test_program.h,
# which each file using it includes): with no absolute path on the compile line, a clone in another
# folder reuses what the compiler cache holds.
function(brenic_test_path tests macro path)
  target_compile_definitions(${tests} PRIVATE
    "${macro}=::brenic::testing::BesideTestProgram(\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${tests}>>\")")
endfunction()

# A small program a test target starts as a child (a fake ffmpeg, a probe of a child's state):
# built with the tests, its path handed to them as the string macro (see brenic_test_path).
function(brenic_test_helper tests helper)
  cmake_parse_arguments(ARG "" "SOURCE;DEFINE" "" ${ARGN})
  if(NOT TARGET ${tests})
    return()
  endif()
  add_executable(${helper} ${ARG_SOURCE})
  brenic_target_defaults(${helper})
  brenic_test_code(${helper})
  add_dependencies(${tests} ${helper})
  brenic_test_path(${tests} ${ARG_DEFINE} $<TARGET_FILE:${helper}>)
endfunction()
