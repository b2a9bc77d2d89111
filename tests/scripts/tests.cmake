# The scripts' own tests, each a shell script run against the script it checks (stand-ins for what it starts).
add_test(NAME Scripts.RunDemoPassesCtrlCAndSigtermToTheWorkerFirst
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/run_demo_signals_test.sh ${PROJECT_SOURCE_DIR}/scripts/run-demo.sh)
add_test(NAME Scripts.RunDemoStopsWhenItsBackendCannotListen
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/run_demo_busy_port_test.sh ${PROJECT_SOURCE_DIR}/scripts/run-demo.sh
          $<TARGET_FILE:fake-backend>)
add_test(NAME Scripts.StrayCheckFailsOnWhatATestLeftRunning
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_strays_test.sh ${PROJECT_SOURCE_DIR}/scripts/check-strays.sh)
add_test(NAME Scripts.PagePackagesInstallOnlyWhenTheLockFileChanged
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/ui_packages_test.sh ${PROJECT_SOURCE_DIR}/scripts/ui-packages.sh)
set_tests_properties(Scripts.RunDemoPassesCtrlCAndSigtermToTheWorkerFirst Scripts.RunDemoStopsWhenItsBackendCannotListen
  Scripts.StrayCheckFailsOnWhatATestLeftRunning
  Scripts.PagePackagesInstallOnlyWhenTheLockFileChanged PROPERTIES TIMEOUT 120)
add_test(NAME Scripts.PrivateKeyringEndsWithItsWrapper
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/private_keyring_test.sh
          ${CMAKE_CURRENT_SOURCE_DIR}/keychain/with_private_keyring.sh)
set_tests_properties(Scripts.PrivateKeyringEndsWithItsWrapper PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
