# One fuzz smoke run (ctest's fuzz_smoke.<decoder>): the replay binary, run
# as libFuzzer, mutates its corpus for RUNS runs from a fixed seed, the new
# inputs going to a scratch folder made afresh, so that each run does the
# same (no dictionary from compared values either: those may be addresses,
# which differ from run to run). A finding fails the test; its input stays in
# WORK/artifacts.
#   cmake -DFUZZER=<replay binary> -DCORPUS=<dir> -DWORK=<dir> -DRUNS=<n> -P smoke.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/corpus" "${WORK}/artifacts")
execute_process(
  COMMAND "${FUZZER}" -seed=1 -runs=${RUNS} -use_cmp=0 -use_memmem=0 -print_final_stats=1
          "-artifact_prefix=${WORK}/artifacts/" "${WORK}/corpus" "${CORPUS}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "fuzz smoke: ${FUZZER} failed (${result}); the input is in ${WORK}/artifacts")
endif()
