# The download tests run the stand-in engine as the interpreter (revision query and installer roles).
target_compile_definitions(${target} PRIVATE STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>")
add_dependencies(${target} stand-in-engine)
