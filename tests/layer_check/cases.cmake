# The module-layer check (cmake/check_layers.cmake), one case per call: a source tree of one file (or, for
# check_tree, of the files given as path and content in turn) and what the check must say of it ("" when it
# must pass, else a text its failure must show).
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P cases.cmake

cmake_minimum_required(VERSION 3.25)

set(failures 0)

# What the check says of the tree under ${WORK}/<name>.
function(run_check name expected)
  set(root "${WORK}/${name}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSRC_DIR=${root}/src" -P "${CHECK}"
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  if(expected STREQUAL "")
    if(NOT code EQUAL 0)
      message(SEND_ERROR "${name}: refused a tree it must accept: ${said}")
    endif()
  elseif(code EQUAL 0)
    message(SEND_ERROR "${name}: accepted a tree it must refuse")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not say \"${expected}\": ${said}")
    endif()
  endif()
endfunction()

function(check_case name path content expected)
  file(REMOVE_RECURSE "${WORK}/${name}")
  file(WRITE "${WORK}/${name}/src/${path}" "${content}")
  run_check("${name}" "${expected}")
endfunction()

# The files come as path and content in turn (contents without list-special characters).
function(check_tree name expected)
  file(REMOVE_RECURSE "${WORK}/${name}")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path content)
    file(WRITE "${WORK}/${name}/src/${path}" "${content}")
  endwhile()
  run_check("${name}" "${expected}")
endfunction()

set(nl "\n")

# Desktop-shell headers: only below src/shell.
check_case(gtk_in_app app/panel.cpp "#include <gtk/gtk.h>${nl}"
           "app/panel.cpp:1: gtk/gtk.h (desktop-shell headers belong in src/shell only)")
check_case(webkit_in_main main.cpp "int x;${nl}  #  include <webkit2/webkit2.h>${nl}"
           "main.cpp:2: webkit2/webkit2.h")
check_case(indicator_in_tray tray/tray.cpp "#include <libayatana-appindicator/app-indicator.h>${nl}"
           "tray/tray.cpp:1: libayatana-appindicator/app-indicator.h")
check_case(dbusmenu_in_tray tray/tray.cpp "#include <libdbusmenu-glib/server.h>${nl}"
           "tray/tray.cpp:1: libdbusmenu-glib/server.h")
check_case(gtk_and_webkit_in_shell shell/gtk/window.cpp
           "#include <gtk/gtk.h>${nl}#include <webkit2/webkit2.h>${nl}#include \"shell/shell.hpp\"${nl}" "")
check_case(commented_out app/notes.cpp "// #include <gtk/gtk.h>${nl}/* #include \"shell/x.hpp\" */${nl}" "")

# The ground: common includes nothing of ours; lines with list-special characters keep their numbers.
check_case(common_logs common/file_io.cpp
           "int a[2]; // \\${nl}${nl}#include \"common/json.hpp\"${nl}#include \"logging/log.hpp\"${nl}"
           "common/file_io.cpp:4: logging/log.hpp (common may include nothing of ours)")
check_case(common_system common/time.hpp "#include <fmt/format.h>${nl}#include \"common/clock.hpp\"${nl}" "")
check_case(records_above records/engine_result.hpp "#include \"sidecar/pool.hpp\"${nl}"
           "records may include common")

# The backend client and the engine stay apart, and neither reaches up.
check_case(api_engine api/holds.hpp "#include \"sidecar/run_outcome.hpp\"${nl}" "api must not include sidecar")
check_case(api_worker api/resumes.cpp "#include \"worker/resume_kit.hpp\"${nl}" "api must not include worker")
check_case(api_below api/resumes.cpp
           "#include \"kit_files/kit_files.hpp\"${nl}#include \"records/engine_result.hpp\"${nl}" "")
check_case(engine_api sidecar/pool.cpp "#include \"api/client.hpp\"${nl}" "sidecar must not include api")
check_case(browser_app browser/install_chromium.hpp "#include \"app/app.hpp\"${nl}"
           "browser must not include app")
check_case(kit_files_worker kit_files/kit_files.cpp "#include \"worker/resume_sync.hpp\"${nl}"
           "kit_files must not include worker")
# The loops push the panel state through App, never by reaching the panel module above them.
check_case(worker_panel worker/job_loop.cpp "#include \"panel/panel_push.hpp\"${nl}"
           "worker must not include panel")
check_case(panel_below panel/panel_builder.cpp
           "#include \"worker/kit_folder.hpp\"${nl}#include \"state/app_state.hpp\"${nl}" "")
check_case(portal_engine portal/index.cpp "#include \"sidecar/run_outcome.hpp\"${nl}"
           "portal must not include sidecar")

# The shared state stands below the loops; the program's life stands above everything; no loop sees the window.
check_case(state_app state/app.cpp "#include \"app/startup.hpp\"${nl}" "state must not include app")
check_case(state_loop state/app_state.hpp "#include \"worker/job_loop.hpp\"${nl}" "state must not include worker")
check_case(state_panel state/app.hpp "#include \"panel/commands.hpp\"${nl}" "state must not include panel")
check_case(worker_app worker/job_loop.cpp "#include \"app/setup.hpp\"${nl}" "worker must not include app")
check_case(worker_shell worker/needs_you.hpp "#include \"shell/shell.hpp\"${nl}" "worker must not include shell")
check_case(worker_tray worker/fill_run.cpp "#include \"tray/tray.hpp\"${nl}" "worker must not include tray")
check_case(hold_cache_worker hold_cache/held_picks.cpp "#include \"worker/receipt.hpp\"${nl}"
           "hold_cache must not include worker")
check_case(lockbox_app lockbox/round.cpp "#include \"app/startup.hpp\"${nl}" "lockbox must not include app")
check_case(tray_app tray/tray.cpp "#include \"app/setup.hpp\"${nl}" "tray must not include app")
check_case(panel_app panel/commands.cpp "#include \"app/shutdown.hpp\"${nl}" "panel must not include app")
check_case(loops_on_state worker/job_loop.cpp
           "#include \"state/app.hpp\"${nl}#include \"hold_cache/held_picks.hpp\"${nl}#include \"lockbox/round.hpp\"${nl}"
           "")
check_case(app_from_shell shell/gtk/bridge.cpp "#include \"app/app_context.hpp\"${nl}"
           "nothing but main.cpp includes app")
check_case(app_from_main main.cpp "#include \"app/startup.hpp\"${nl}" "")
check_case(panel_and_tray_above tray/tray.cpp
           "#include \"panel/commands.hpp\"${nl}#include \"state/app.hpp\"${nl}#include \"shell/shell.hpp\"${nl}" "")

# The updater stands on the shared state and the HTTP client; nothing below it reaches it.
check_case(update_below update/updater.cpp
           "#include \"api/http.hpp\"${nl}#include \"state/app.hpp\"${nl}#include \"config/config.hpp\"${nl}" "")
check_case(update_worker update/update_check.cpp "#include \"worker/loop_runner.hpp\"${nl}"
           "update must not include worker")
check_case(update_tray update/update_check.cpp "#include \"tray/tray.hpp\"${nl}" "update must not include tray")
check_case(state_update state/app.cpp "#include \"update/updater.hpp\"${nl}" "state must not include update")
check_case(api_update api/http.cpp "#include \"update/version.hpp\"${nl}" "api must not include update")
check_case(panel_update panel/update_commands.cpp "#include \"update/updater.hpp\"${nl}" "")

# The modules at the bottom: the settings stand on common, the credential store too, the shell's interface
# besides; each may include the logger's facade (logging), which stands on common alone.
check_case(config_portal config/host_maps.cpp "#include \"portal/portal_secret.hpp\"${nl}"
           "config/host_maps.cpp:1: portal/portal_secret.hpp (config may include common, logging)")
check_case(keychain_file_logger keychain/keychain.hpp "#include \"crashlog/file_logger.hpp\"${nl}"
           "keychain may include common")
check_case(shell_portal shell/gtk/password_dialog.hpp "#include \"portal/unlock.hpp\"${nl}"
           "shell may include common")
check_case(lockbox_worker lockbox/round.cpp "#include \"worker/reachability.hpp\"${nl}"
           "lockbox must not include worker")
check_case(bottom_on_logger keychain/keychain.cpp
           "#include \"common/clock.hpp\"${nl}#include \"logging/log.hpp\"${nl}" "")
check_case(logger_on_config logging/log.cpp "#include \"common/utf8.hpp\"${nl}#include \"config/data_dir.hpp\"${nl}"
           "logging/log.cpp:2: config/data_dir.hpp (logging may include common)")
# The file logger is no floor: what stands below it includes its facade, never the logger's own folder.
check_case(config_on_crashlog config/data_dir.cpp "#include \"crashlog/log.hpp\"${nl}"
           "config/data_dir.cpp:1: crashlog/log.hpp (config may include common, logging)")

# The include census: no module includes itself through others. The three loops the tree once had, each
# refused as a loop whatever the rules of its modules say.
check_tree(loop_lockbox_worker "lockbox/round.cpp:1: worker/device_token.hpp (a module loop: worker leads back to lockbox)"
           lockbox/round.cpp "#include \"worker/device_token.hpp\"${nl}"
           worker/pull_follow_ups.cpp "#include \"lockbox/round.hpp\"${nl}")
check_tree(loop_config_portal "config/host_maps.cpp:1: portal/portal_secret.hpp (a module loop: portal leads back to config)"
           config/host_maps.cpp "#include \"portal/portal_secret.hpp\"${nl}"
           portal/index.cpp "#include \"config/data_dir.hpp\"${nl}")
check_tree(loop_keychain_crashlog
           "keychain/keychain.hpp:1: crashlog/file_logger.hpp (a module loop: crashlog leads back to keychain)"
           keychain/keychain.hpp "#include \"crashlog/file_logger.hpp\"${nl}"
           crashlog/file_logger.cpp "#include \"config/data_dir.hpp\"${nl}"
           config/host_maps.hpp "#include \"keychain/keychain.hpp\"${nl}")
# Modules no rule names: a loop through three of them, either way round.
check_tree(loop_of_three "sidecar/pool.cpp:2: awake/keep_awake.hpp (a module loop: awake leads back to sidecar)"
           awake/keep_awake.cpp "#include \"childproc/child_process.hpp\"${nl}"
           childproc/child_process.cpp "#include \"sidecar/protocol.hpp\"${nl}"
           sidecar/pool.cpp "#include \"sidecar/pool.hpp\"${nl}#include \"awake/keep_awake.hpp\"${nl}")
check_tree(no_loop_of_three ""
           awake/keep_awake.cpp "#include \"childproc/child_process.hpp\"${nl}"
           childproc/child_process.cpp "#include \"sidecar/protocol.hpp\"${nl}"
           sidecar/pool.cpp "#include \"sidecar/pool.hpp\"${nl}")
# The logger's facade is no way back: the file logger stands on config, which logs.
check_tree(logger_no_loop ""
           crashlog/file_logger.cpp "#include \"config/data_dir.hpp\"${nl}#include \"logging/log.hpp\"${nl}"
           config/data_dir.cpp "#include \"logging/log.hpp\"${nl}")
# A module with no rule of its own that includes the file logger's folder and is included by it closes a loop.
check_tree(loop_through_logger_folder "a module loop: crashlog leads back to awake"
           crashlog/file_logger.cpp "#include \"awake/keep_awake.hpp\"${nl}"
           awake/keep_awake.cpp "#include \"crashlog/log.hpp\"${nl}")
check_tree(loop_through_crashlog "a module loop: crashlog leads back to config"
           crashlog/crash_marker.cpp "#include \"config/data_dir.hpp\"${nl}"
           config/notices.cpp "#include \"crashlog/crash_marker.hpp\"${nl}")
