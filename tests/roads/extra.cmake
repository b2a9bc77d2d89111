# The roads run the whole worker: start-up with the stand-in engine staged beside the build's program, and the
# fake backend in-process.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${target} stand-in-engine stand-in-engine-layout)
