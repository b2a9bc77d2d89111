# Engine start-up runs the stand-in engine through the staged layout beside the build's program; the shutdown
# tests drive stand-in engines; the program test starts the real program.
target_compile_definitions(${target} PRIVATE
  STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}"
  STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>"
  SORVIN_WORKER_PROGRAM="$<TARGET_FILE:sorvin-worker>")
add_dependencies(${target} stand-in-engine stand-in-engine-layout sorvin-worker)
# The start-up after an unpair revokes a token left behind with the fake backend, in-process.
target_link_libraries(${target} PRIVATE fake_backend)
# The exit-road tests start the sanitized test program again for every road (death tests), and the program
# tests the sanitized worker: several program starts each, slow on a busy machine.
set(test_properties TIMEOUT 300)
