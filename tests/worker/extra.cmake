# The worker's tests talk to the fake backend in-process and run the stand-in engine as the interpreter.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>")
add_dependencies(${target} stand-in-engine)
