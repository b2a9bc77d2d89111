# The password store against a real Secret Service, inside a private session bus with a throwaway
# gnome-keyring (the cases skip themselves everywhere else).
add_test(NAME portal_real_secret_service
  COMMAND ${dir}/../keychain/with_private_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=RealSecretService.*)
set_tests_properties(portal_real_secret_service PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
