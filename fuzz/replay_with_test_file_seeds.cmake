# Replays a checked-in corpus together with the seeds that hold the anti-virus
# test file, which the tree keeps out: GENERATOR writes them into a fresh
# folder named SEEDS_NAME in the temporary folder (TMPDIR, else /tmp), TARGET
# replays CORPUS and that folder (after FLAGS, libFuzzer's "-runs=0"), and the
# folder goes again whatever the outcome.
#   cmake -DPYTHON=... -DGENERATOR=... -DSEEDS_NAME=... -DTARGET=... -DFLAGS=... -DCORPUS=... -P <this>

set(temporary /tmp)
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  set(temporary "$ENV{TMPDIR}")
endif()
string(RANDOM LENGTH 12 ALPHABET 0123456789abcdef suffix)
set(SEEDS "${temporary}/${SEEDS_NAME}-${suffix}")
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
