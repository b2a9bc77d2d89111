# The windowed shell's tests run on a private virtual X server and session bus, listing included.
target_link_libraries(${target} PRIVATE sorvin_gtk_shell)
set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-display.sh)
target_link_options(${target} PRIVATE ${SORVIN_WEBKIT_PROGRAM_LINK_OPTIONS})
# Each starts an X server, a bus and WebKit's processes, and a sanitized program's exit (the leak check over
# WebKit's heap) is slow on a busy machine: the same bound as the other tests that paint a window.
set(test_properties TIMEOUT 300)
