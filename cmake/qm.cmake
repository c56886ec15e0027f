# Shared build settings and helpers for every module.

add_library(qm_build_flags INTERFACE)
target_compile_options(qm_build_flags INTERFACE -Wall -Wextra -fno-strict-aliasing)
if(QM_WERROR)
  target_compile_options(qm_build_flags INTERFACE -Werror)
endif()
if(QM_SANITIZE)
  target_compile_options(qm_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qm_build_flags INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(qm_build_flags INTERFACE _GNU_SOURCE QM_VERSION="${PROJECT_VERSION}")

# qm_add_module(<name> [DEPS lib...])
# Builds src/<name>/**/*.cpp (every file but main*.cpp, sub-folders included) into the static
# library qm_<name>. Headers are included by their path below src/: "<module>/<header>.h" for a
# module's public header, "<module>/<folder>/<header>.h" for a folder's.
function(qm_add_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/main[^/]*\\.(cpp|c)$")
  add_library(qm_${name} STATIC ${srcs})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC qm_build_flags ${ARG_DEPS})
  if(QM_FUZZ)
    # Coverage feedback inside the libraries, so fuzzers see the parsers they drive; the
    # programs and the tests that link them need none.
    target_compile_options(qm_${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# qm_add_fuzzer(<name> SOURCE file DEPS lib...): a libFuzzer target run by ctest for a
# short, fixed number of runs over its corpus folder tests/fuzz/corpus/<name>.
function(qm_add_fuzzer name)
  cmake_parse_arguments(ARG "" "SOURCE;RUNS" "DEPS" ${ARGN})
  if(NOT QM_FUZZ)
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME fuzz_${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzzer $<TARGET_FILE:fuzz_${name}> ${ARG_RUNS}
            ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name} ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}_work)
  # A fixed number of runs, not a fixed time: on a busy machine the torrent engine's fuzzers
  # (each run builds a whole engine) take minutes, so the limit only catches a hang.
  set_tests_properties(fuzz_${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 900 COST 10)
endfunction()
