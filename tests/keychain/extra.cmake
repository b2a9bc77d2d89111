# The libsecret store against a real Secret Service: the test program's real-store cases, run inside a private
# session bus with a throwaway gnome-keyring (they skip themselves everywhere else).
add_test(NAME keychain_real_secret_service
  COMMAND ${dir}/with_private_keyring.sh $<TARGET_FILE:${target}>
          --gtest_filter=RealSecretService/*)
set_tests_properties(keychain_real_secret_service PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
