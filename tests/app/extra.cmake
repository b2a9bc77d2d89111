# The shutdown tests drive stand-in engines; the program test starts the real program.
target_compile_definitions(${target} PRIVATE
  STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>"
  SORVIN_WORKER_PROGRAM="$<TARGET_FILE:sorvin-worker>")
add_dependencies(${target} stand-in-engine stand-in-engine-layout sorvin-worker)
