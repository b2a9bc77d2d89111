# The real program on a desktop of its own (a virtual X server, a private session bus and keyring), with the
# fake backend's program and the stand-in engine staged beside the worker. The slowest tests: a label of their
# own and a longer bound.
find_package(ZLIB REQUIRED)
pkg_check_modules(SORVIN_XTEST REQUIRED IMPORTED_TARGET x11 xtst gio-2.0)
target_link_libraries(${target} PRIVATE PkgConfig::SORVIN_XTEST ZLIB::ZLIB)
target_compile_definitions(${target} PRIVATE
  WORKER_PROGRAM="$<TARGET_FILE:sorvin-worker>"
  FAKE_BACKEND_PROGRAM="$<TARGET_FILE:fake-backend>"
  DEMO_SCENARIO="${PROJECT_SOURCE_DIR}/tools/stand-in-engine/demo-scenario.json"
  SNAPSHOT_DIR="${CMAKE_BINARY_DIR}/test-output/real-window")
set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/private-desktop.sh)
add_dependencies(${target} sorvin-worker fake-backend stand-in-engine-layout)
# Each runs a sanitized worker with its WebKit processes, an X server, the backend and the engine: CTest counts
# it as three processors, so a wide -j does not start more of them than the machine can paint in time.
set(test_properties TIMEOUT 300 LABELS real_window PROCESSORS 3)
