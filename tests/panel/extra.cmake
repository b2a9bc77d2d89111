# The page's shape checker runs on the records the worker builds.
target_compile_definitions(${target} PRIVATE
  SORVIN_NODE_PROGRAM="${SORVIN_NODE}"
  CHECK_PANEL_STATE_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tools/check_panel_state.mjs")
