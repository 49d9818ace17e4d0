# Replays a checked-in corpus together with the seeds that hold the anti-virus
# test file, which the tree keeps out: GENERATOR writes them into a fresh
# SEEDS folder, TARGET replays CORPUS and that folder (after FLAGS, libFuzzer's
# "-runs=0"), and the folder goes again whatever the outcome.
#   cmake -DPYTHON=... -DGENERATOR=... -DSEEDS=... -DTARGET=... -DFLAGS=... -DCORPUS=... -P <this>

file(REMOVE_RECURSE "${SEEDS}")
execute_process(COMMAND "${PYTHON}" "${GENERATOR}" --test-file-seeds "${SEEDS}" RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  file(REMOVE_RECURSE "${SEEDS}")
  message(FATAL_ERROR "${GENERATOR} failed: ${made}")
endif()

execute_process(COMMAND "${TARGET}" ${FLAGS} "${CORPUS}" "${SEEDS}" RESULT_VARIABLE replayed)
file(REMOVE_RECURSE "${SEEDS}")
if(NOT replayed EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed: ${replayed}")
endif()
