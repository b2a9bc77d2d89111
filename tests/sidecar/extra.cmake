# The engine tests run the stand-in engine as the interpreter, directly and through the staged layout.
target_compile_definitions(${target} PRIVATE
  STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>"
  STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}"
  DEMO_SCENARIO="${PROJECT_SOURCE_DIR}/tools/stand-in-engine/demo-scenario.json")
add_dependencies(${target} stand-in-engine stand-in-engine-layout)
