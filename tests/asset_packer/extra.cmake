# Runs the build-time packer as the build runs it.
target_compile_definitions(${target} PRIVATE ASSET_PACKER="$<TARGET_FILE:asset-packer>")
add_dependencies(${target} asset-packer)
