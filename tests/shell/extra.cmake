# The embedded-table tests compare the built-in table with the front end's files.
target_compile_definitions(${target} PRIVATE SORVIN_PANEL_DIST="${SORVIN_PANEL_DIST}")
