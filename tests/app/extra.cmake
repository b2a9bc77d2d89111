# Engine start-up runs the stand-in engine through the staged layout beside the build's program.
target_compile_definitions(${target} PRIVATE STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${target} stand-in-engine stand-in-engine-layout)
