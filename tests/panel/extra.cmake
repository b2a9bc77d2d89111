# The panel commands talk to the fake backend in-process and to stand-in engines; one pairing case runs
# against a real Secret Service inside a private session bus with a throwaway keyring.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE STANDIN_ENGINE="$<TARGET_FILE:stand-in-engine>")
add_dependencies(${target} stand-in-engine)
add_test(NAME panel_pairing_real_secret_service
  COMMAND ${CMAKE_SOURCE_DIR}/tests/keychain/with_private_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=PairingRealSecretService.*)
set_tests_properties(panel_pairing_real_secret_service PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# The first pairing on a desktop whose keyring does not exist yet, with a person who answers its prompt.
add_test(NAME panel_pairing_new_keyring
  COMMAND ${CMAKE_SOURCE_DIR}/tests/keychain/answer_new_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=PairingRealSecretService.*NewKeyring*)
set_tests_properties(panel_pairing_new_keyring PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# The page's shape checker runs on the records the worker builds.
target_compile_definitions(${target} PRIVATE
  SORVIN_NODE_PROGRAM="${SORVIN_NODE}"
  CHECK_PANEL_STATE_SCRIPT="${PROJECT_SOURCE_DIR}/ui/tools/check_panel_state.mjs")
