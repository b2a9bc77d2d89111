# The asset tests build small tables with the brotli encoder and compare the built-in table with the front
# end's files.
target_link_libraries(${target} PRIVATE PkgConfig::BROTLI_ENCODER)
target_compile_definitions(${target} PRIVATE SORVIN_PANEL_DIST="${SORVIN_PANEL_DIST}")
