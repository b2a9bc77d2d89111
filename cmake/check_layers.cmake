# Fails when a source file under SRC_DIR includes across a layer it must not cross (the module map in
# docs/developing.md), or when modules include each other in a loop. Run by the build before the library is
# compiled:
#   cmake -DSRC_DIR=<checkout>/src -P cmake/check_layers.cmake
# Every violation is listed as "<file>:<line>: <include> (<rule>)"; a loop as the includes that close it.

cmake_minimum_required(VERSION 3.25)

if(NOT SRC_DIR)
  message(FATAL_ERROR "check_layers: SRC_DIR is not set")
endif()

# Desktop-shell headers (GTK, GDK, WebKit, JavaScriptCore, the tray indicator, the tray menu's export, Xlib): only src/shell may include
# them, so the worker's logic builds and is tested without a desktop.
set(shell_only_headers "gtk/|gdk/|webkit2/|webkit/|jsc/|JavaScriptCore/|libayatana-appindicator|libdbusmenu-glib/|X11/")

# Modules that include no other module of ours but the ones listed ("" for none). The logger's facade and
# the redactor (logging) stand on common alone, so every module above common may log.
set(only_common "")
set(only_logging "common")
set(only_records "common;logging")
set(only_config "common;logging")
set(only_keychain "common;logging")
set(only_shell "common;logging")

# Modules each module must never include. The shared state (state) stands below every loop; the program's life
# (app) stands above everything and nothing includes it; the panel's commands (panel) stand above the loops.
set(never_api "app;browser;hold_cache;lockbox;panel;shell;sidecar;state;tray;worker")
set(never_sidecar "api;app;browser;panel;state;tray;worker")
set(never_browser "app;panel;state;tray;worker")
set(never_kit_files "api;app;panel;state;worker")
set(never_portal "api;app;panel;sidecar;state;worker")
set(never_hold_cache "app;lockbox;panel;state;tray;worker")
set(never_state "app;lockbox;panel;tray;worker")
set(never_worker "app;panel;shell;tray")
set(never_lockbox "app;panel;tray;worker")
set(never_tray "app")
set(never_panel "app")
# The updater stands on the shared state and the HTTP client, beside the loops; nothing below it includes it.
set(never_update "app;lockbox;panel;tray;worker")
foreach(below IN ITEMS api awake browser childproc config crashlog hold_cache keychain kit_files portal shell
                       sidecar state)
  list(APPEND never_${below} update)
endforeach()

file(GLOB_RECURSE sources RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.cpp" "${SRC_DIR}/*.hpp" "${SRC_DIR}/*.h")
list(SORT sources)
set(problems "")
set(modules "")  # the modules that include another; edges_<module> lists the modules each includes
foreach(rel IN LISTS sources)
  string(REGEX MATCH "^[^/]+" module "${rel}")
  if(module STREQUAL rel)
    set(module "")  # a file directly under src/, such as main.cpp
  endif()
  # One list element per line: the characters a CMake list treats specially are blanked first.
  file(READ "${SRC_DIR}/${rel}" text)
  string(REGEX REPLACE "[][;\\]" "_" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(header "${CMAKE_MATCH_2}")
    set(where "${rel}:${number}: ${header}")

    if(NOT module STREQUAL "shell" AND header MATCHES "^(${shell_only_headers})")
      list(APPEND problems "${where} (desktop-shell headers belong in src/shell only)")
    endif()

    if(NOT kind STREQUAL "\"" OR NOT header MATCHES "^([a-z_]+)/")
      continue()
    endif()
    set(target "${CMAKE_MATCH_1}")
    if(target STREQUAL module OR module STREQUAL "")
      continue()
    endif()
    if(NOT DEFINED edges_${module})
      list(APPEND modules "${module}")
      set(edges_${module} "")
    endif()
    if(NOT target IN_LIST edges_${module})
      list(APPEND edges_${module} "${target}")
      set(witness_${module}_${target} "${where}")
    endif()
    if(DEFINED only_${module})
      if(NOT target IN_LIST only_${module})
        string(REPLACE ";" ", " allowed "${only_${module}}")
        if(NOT allowed)
          set(allowed "nothing of ours")
        endif()
        list(APPEND problems "${where} (${module} may include ${allowed})")
      endif()
    endif()
    if(target STREQUAL "app")
      list(APPEND problems "${where} (nothing but main.cpp includes app)")
    endif()
    if(DEFINED never_${module} AND target IN_LIST never_${module})
      list(APPEND problems "${where} (${module} must not include ${target})")
    endif()
  endforeach()
endforeach()

# The include census: each module stands on the ones below it only. An include from one module of another
# is refused when the other includes it back, directly or through others.
function(reaches from to out)
  set(seen "${from}")
  set(queue "${from}")
  while(queue)
    list(POP_FRONT queue m)
    foreach(next IN LISTS edges_${m})
      if(next STREQUAL to)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      if(NOT next IN_LIST seen)
        list(APPEND seen "${next}")
        list(APPEND queue "${next}")
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()
foreach(m IN LISTS modules)
  foreach(target IN LISTS edges_${m})
    reaches("${target}" "${m}" back)
    if(back)
      list(APPEND problems "${witness_${m}_${target}} (a module loop: ${target} leads back to ${m})")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes that cross the module layers (see the module map in docs/developing.md):\n  ${text}")
endif()
