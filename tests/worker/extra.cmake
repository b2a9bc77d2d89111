# The holds talk to the fake backend in-process and drive the stand-in engine.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>")
add_dependencies(${target} stand-in-engine)
