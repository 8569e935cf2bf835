# Every fuzz target run over its seeds (one test) and over each input that
# once found a fault (one test each, named after the input). A target given
# files only runs them, so this is quick and deterministic. The programs are
# built by `make fuzz-build` (part of `make test`) in build/fuzz. An input
# that hangs a target is a failure after libFuzzer's -timeout, not a stuck
# test run.
set(FUZZ_BUILD ${CMAKE_SOURCE_DIR}/build/fuzz)
file(GLOB FUZZ_TARGET_DIRS LIST_DIRECTORIES true ${CMAKE_CURRENT_LIST_DIR}/*)
foreach(dir ${FUZZ_TARGET_DIRS})
  get_filename_component(name ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR NOT EXISTS ${dir}/${name}.cpp)
    continue()
  endif()
  file(GLOB seeds CONFIGURE_DEPENDS ${dir}/seeds/*)
  add_test(NAME fuzz_replay.${name}.seeds COMMAND ${FUZZ_BUILD}/fuzz_${name} -timeout=20 ${seeds})
  set_tests_properties(fuzz_replay.${name}.seeds PROPERTIES TIMEOUT 120)
  file(GLOB regressions CONFIGURE_DEPENDS ${dir}/regressions/*)
  foreach(input ${regressions})
    get_filename_component(case ${input} NAME)
    add_test(NAME fuzz_replay.${name}.${case} COMMAND ${FUZZ_BUILD}/fuzz_${name} -timeout=20 ${input})
    set_tests_properties(fuzz_replay.${name}.${case} PROPERTIES TIMEOUT 120)
  endforeach()
endforeach()
