# The libsecret store against a real Secret Service: the test program's real-store cases, run inside a private
# session bus with a throwaway gnome-keyring (they skip themselves everywhere else).
add_test(NAME keychain_real_secret_service
  COMMAND ${dir}/with_private_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=RealSecretService/*)
set_tests_properties(keychain_real_secret_service PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# The same store on a desktop whose keyring does not exist yet: the write goes through the keyring's own prompt.
add_test(NAME keychain_new_keyring
  COMMAND env SORVIN_NEW_KEYRING=1 ${dir}/with_private_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=NewKeyring.*)
set_tests_properties(keychain_new_keyring PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# And with a person there who answers that prompt: the write lands.
add_test(NAME keychain_new_keyring_answered
  COMMAND ${dir}/answer_new_keyring.sh $<TARGET_FILE:${target}> --gtest_filter=NewKeyring.*)
set_tests_properties(keychain_new_keyring_answered PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
