# Flags and helpers shared by every target of the project.

# Unfused arithmetic everywhere: the single-precision tables depend on it. Never -ffast-math.
# Nothing reads the floating-point exception flags, so loops with comparisons may be vectorised.
set(TALVORO_COMMON_FLAGS -ffp-contract=off -fno-fast-math -fno-trapping-math)
# AVX2/FMA/F16C is the baseline, checked at start by Array/ProcessorCheck.cpp (built for plain
# x86-64). AVX-512 paths live in their own sources and are chosen at run time on exactly these
# sets: add a set here only with its check in ProcessorCheck.cpp (tests/Array/check-instruction-sets
# fails on an instruction outside them).
set(TALVORO_BASELINE_ARCH_FLAGS -mavx2 -mfma -mf16c)
set(TALVORO_AVX512_FLAGS -mavx512f -mavx512bw -mavx512dq -mavx512vl)
set(TALVORO_PLAIN_X86_64_FLAGS -mno-avx)
set(TALVORO_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(TALVORO_WERROR)
  list(APPEND TALVORO_WARNING_FLAGS -Werror)
endif()

if(TALVORO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Applies the project's compile flags to a target of ours. An executable keeps the processor check,
# which runs before its static initialisers.
function(talvoro_target_flags target)
  target_compile_options(${target} PRIVATE ${TALVORO_COMMON_FLAGS} ${TALVORO_BASELINE_ARCH_FLAGS}
                                           ${TALVORO_WARNING_FLAGS})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE ProcessorCheck)
    target_link_options(${target} PRIVATE "LINKER:--undefined=talvoroProcessorCheck")
  endif()
endfunction()

# talvoro_library(<name> SOURCES ... [DEPENDS ...]): a static library of one layer folder.
function(talvoro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  talvoro_target_flags(${name})
endfunction()

# talvoro_avx512_sources(<files...>): compiles the given sources with AVX-512 enabled. Code in them
# must only run after a run-time check of the CPU.
function(talvoro_avx512_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TALVORO_AVX512_FLAGS}")
endfunction()

# talvoro_plain_x86_64_sources(<files...>): compiles the given sources without any of the
# baseline's vector sets, for code that must run on any x86-64 processor.
function(talvoro_plain_x86_64_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${TALVORO_PLAIN_X86_64_FLAGS}")
endfunction()

# talvoro_tests(<name> SOURCES ... DEPENDS ... [PROPERTIES ...] [RUNNER ...]): a GoogleTest
# executable registered with CTest; PROPERTIES are test properties given to each of its tests, and
# RUNNER a command that runs the executable (for listing its tests as well).
function(talvoro_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PROPERTIES;RUNNER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  talvoro_target_flags(${name})
  if(ARG_RUNNER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_RUNNER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600 ${ARG_PROPERTIES})
endfunction()

# talvoro_tests_at_lower_kernel_levels(<name> FILTER <gtest filter>): registers the tests of <name>
# that FILTER selects once more at each kernel level below the best (TALVORO_KERNEL_PATH=avx2 and
# =reference, suffixed "@avx2" and "@reference"), so that a processor with the most features also
# proves the lower levels. On a processor without AVX-512 the "@avx2" run repeats the plain one.
function(talvoro_tests_at_lower_kernel_levels name)
  cmake_parse_arguments(ARG "" "FILTER" "" ${ARGN})
  foreach(level avx2 reference)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_FILTER}" TEST_SUFFIX "@${level}"
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "TALVORO_KERNEL_PATH=${level}")
  endforeach()
endfunction()

# talvoro_copy_resources(<target>): keeps a copy of Resources/ beside the target's executable, where
# the program looks for its resources. Each file is copied again when it changes.
function(talvoro_copy_resources target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT folder)
    set(folder ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(source ${PROJECT_SOURCE_DIR}/Resources)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*)
  set(copies)
  foreach(file IN LISTS files)
    add_custom_command(OUTPUT ${folder}/Resources/${file}
                       COMMAND ${CMAKE_COMMAND} -E copy ${source}/${file} ${folder}/Resources/${file}
                       DEPENDS ${source}/${file} VERBATIM)
    list(APPEND copies ${folder}/Resources/${file})
  endforeach()
  add_custom_target(${target}Resources DEPENDS ${copies})
  add_dependencies(${target} ${target}Resources)
endfunction()
