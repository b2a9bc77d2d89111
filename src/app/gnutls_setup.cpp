// GnuTLS comes into the program only as a library of libcurl's libraries (for RTMP and LDAP, protocols no
// transfer of ours may use: http and https go through OpenSSL). It sets itself up as it loads (its random
// generator, the system's priorities, PKCS #11: most of a megabyte resident) unless the program answers this
// call with 1. A headless worker never calls GnuTLS, so it skips the set-up; with a display it runs as
// before, for the windowed shell's libraries. The program exports every symbol, so GnuTLS finds this one.
#include <cstdlib>
#include <initializer_list>

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the name GnuTLS looks up
extern "C" int _gnutls_global_init_skip() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return 0;
  }
  return 1;
}
