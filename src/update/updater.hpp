// The updater: reads the release manifest, decides whether it offers a newer version, and installs an offer
// (download over https, minisign verification, atomic replacement of the program file). The package is
// written to a hidden staged file beside the program as it arrives, never gathered in memory; it is made
// executable and put in place only once its signature verified, and removed otherwise.
//
// The release manifest (JSON, at the feed address):
//   { "version": "0.1.40",                 semantic version, compared with the running one
//     "notes": "Faster fills. ...",        optional
//     "pub_date": "2026-12-01T00:00:00Z",  optional, RFC 3339, informational
//     "platforms": { "linux-x86_64": { "url": "https://...", "signature": "<base64 of the .minisig file>" } }
//     }
// The manifest is not signed; the signature's trusted comment names the version and file it was made for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"
#include "common/timings.hpp"
#include "state/state_records.hpp"

namespace sorvin {

// The build's updater settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the release manifest's addresses, tried in order
  std::string pubkey;                  // base64 of a minisign public-key file; empty: updates are off
  std::string windows_install_mode;
};

// A release package may not be bigger than this.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// The manifest's key of the platform this program was built for.
std::string_view platform_key();

// What an updater is built from: the settings and the program it replaces.
struct UpdaterSetup {
  UpdaterSettings settings;
  std::filesystem::path program;
  std::string current_version;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::string package_url;
  std::string signature;  // the .minisig text
};

// The manifest's fields for `platform`; the error says what is wrong (never echoing the input).
std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform);

class Updater {
 public:
  // Fails when the build has no (valid) release key, no feed or no program path.
  static std::expected<Updater, std::string> build(UpdaterSetup setup, const Timings& timings);

  // A release newer than the running version, none, or why the check failed.
  std::expected<std::optional<PendingUpdate>, std::string> check() const;

 private:
  Updater(UpdaterSetup setup, std::shared_ptr<HttpClient> http)
      : setup_(std::move(setup)), http_(std::move(http)) {}
  UpdaterSetup setup_;
  std::shared_ptr<HttpClient> http_;
};

// The steps of a program replacement, for tests that stop it between them.
enum class ReplaceStep { staged, old_kept, replaced };
using ReplaceHook = std::function<void(ReplaceStep)>;

// Where the previous program is kept until the new one has started.
std::filesystem::path previous_program_path(const std::filesystem::path& program);

// Writes `bytes` beside `program` (mode 0755, flushed to disk), keeps the current file as its previous copy
// (a hard link) and renames the new file over `program`. At every moment `program` is either the old file or
// the new one, whole. On failure nothing is replaced and the staged file is removed.
std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view bytes,
                                                 const ReplaceHook& hook = {});

// Removes the previous program and any staged file left by an interrupted install; run once the new
// program has started.
void remove_previous_program(const std::filesystem::path& program);

// The version this program is.
inline constexpr std::string_view kRunningVersion = SORVIN_APP_VERSION;

// The last path segment of a package address (query and fragment left out).
std::string_view package_file_name(std::string_view url);

// The signature's trusted comment names the release it was made for, in white-space separated words:
// "version:<version>" and "file:<the package address's file name>", each once (other words, like minisign's
// own "timestamp:…", are allowed). An error says which does not match.
std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view file);

// Downloads `update`'s package into the staged file as it arrives (refused on its head when it declares more
// than the cap, cut off at the cap when it does not declare), verifies it against the key the update carries,
// checks that the signed comment names this version and file and that the version is newer than the running
// one, and replaces the program with it. Nothing is replaced on any failure, and the staged file is removed.
std::expected<void, std::string> download_and_install(const PendingUpdate& update, const Timings& timings,
                                                      const ReplaceHook& hook = {});

}  // namespace sorvin
