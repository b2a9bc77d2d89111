# The windowed shell's tests run on a private virtual X server and session bus, listing included.
target_link_libraries(${target} PRIVATE sorvin_gtk_shell)
set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-display.sh)
target_link_options(${target} PRIVATE ${SORVIN_WEBKIT_PROGRAM_LINK_OPTIONS})
