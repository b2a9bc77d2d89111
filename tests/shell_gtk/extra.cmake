# The windowed shell's tests run on a private virtual X server and session bus, listing included.
target_link_libraries(${target} PRIVATE sorvin_gtk_shell)
set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-display.sh)
target_link_options(${target} PRIVATE ${SORVIN_WEBKIT_PROGRAM_LINK_OPTIONS})
# The bare window the panel's costs are measured against, built beside the panel's to compare their settings.
target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/benchmarks/startup/bare_window.c)
target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/benchmarks/startup)
# C: the tests' precompiled header is C++.
set_source_files_properties(${PROJECT_SOURCE_DIR}/benchmarks/startup/bare_window.c PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                            SKIP_UNITY_BUILD_INCLUSION ON)
# Each starts an X server, a bus and WebKit's processes, and a sanitized program's exit (the leak check over
# WebKit's heap) is slow on a busy machine; the hit-and-fit walk takes a minute idle and three under load.
set(test_properties TIMEOUT 450)

# The hit-and-fit check walks the page tests' screen states (written as JSON from ui/tests/support) and
# presses through the X server's test extension.
pkg_check_modules(SORVIN_SHELL_XTST REQUIRED IMPORTED_TARGET xtst)
target_link_libraries(${target} PRIVATE PkgConfig::SORVIN_SHELL_XTST)
set(screen_states_json ${CMAKE_CURRENT_BINARY_DIR}/screen_states.json)
file(GLOB screen_state_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/tests/support/*.js
     ${PROJECT_SOURCE_DIR}/ui/tests/support/*.mjs)
add_custom_command(
  OUTPUT ${screen_states_json}
  COMMAND ${SORVIN_NODE} ${PROJECT_SOURCE_DIR}/ui/tests/support/dump_screen_states.mjs ${screen_states_json}
  DEPENDS ${screen_state_sources}
  COMMENT "Writing the page's screen states"
  VERBATIM)
add_custom_target(shell_gtk_screen_states DEPENDS ${screen_states_json})
add_dependencies(${target} shell_gtk_screen_states)
target_compile_definitions(${target} PRIVATE SCREEN_STATES_JSON="${screen_states_json}"
                                             HIT_FIT_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/support/hit_fit.js"
                                             FOCUS_IN_VIEW_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tests/support/focus_in_view.js")
# Xlib's macros must not meet the other files' headers in a batch.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/page_hit_fit_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_keys_test.cpp
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
