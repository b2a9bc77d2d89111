// A release feed on the fake backend: a key made by minisign, an installed "program" in a temporary install
// folder, and helpers that publish a manifest and a signed package.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "minisign_kit.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "update/updater.hpp"

namespace sorvin::test {

inline constexpr std::string_view kFeedPath = "/storage/v1/object/public/downloads/updater/latest.json";
inline constexpr std::string_view kPackagePath = "/downloads/sorvin-worker-0.1.40";
inline constexpr std::string_view kOldProgram = "#!old program, version 0.1.39\n";

inline std::string manifest_json(std::string_view version, const std::string& url,
                                 const std::string& signature,
                                 std::optional<std::string> notes = std::nullopt) {
  fake::Json m{{"version", std::string(version)}};
  if (notes) m["notes"] = *notes;
  m["pub_date"] = "2026-12-01T00:00:00Z";
  m["platforms"] = {{std::string(platform_key()), {{"url", url}, {"signature", base64_of(signature)}}}};
  return m.dump();
}

class ReleaseFeed {
 public:
  // Starts the fake backend, makes the keys and installs the old program.
  void start(const std::filesystem::path& root) {
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    ASSERT_TRUE(kit.make(root / "keys"));
    ASSERT_TRUE(other_kit.make(root / "other-keys"));
    install_dir = root / "install";
    std::filesystem::create_directories(install_dir);
    program = install_dir / "sorvin-worker";
    write_whole(program, kOldProgram);
  }
  void stop() {
    if (fake_) fake_->stop();
  }

  std::string package_url() const { return fake_->url() + std::string(kPackagePath); }
  std::string feed_url() const { return fake_->url() + std::string(kFeedPath); }

  // Serves `manifest` at the feed address (every request).
  void publish(const std::string& manifest) {
    fake_->script("GET", std::string(kFeedPath), fake::Reply::text(200, manifest, "application/json"), -1);
  }
  // Serves `bytes` at the package address and publishes version `version` signed with `signature`.
  void release(std::string_view version, const std::string& bytes, const std::string& signature,
               std::optional<std::string> notes = std::nullopt) {
    fake_->script("GET", std::string(kPackagePath), fake::Reply::text(200, bytes, "application/octet-stream"),
                  -1);
    publish(manifest_json(version, package_url(), signature, std::move(notes)));
  }

  UpdaterSetup setup() const {
    UpdaterSetup s;
    s.settings.endpoints = {feed_url()};
    s.settings.pubkey = kit.public_key_base64;
    s.program = program;
    s.current_version = "0.1.39";
    s.max_package_bytes = 1024 * 1024;
    return s;
  }

  fake::FakeBackend& fake() { return *fake_; }

  // The signature of a release as the release process makes it: its trusted comment names the version and
  // the package's file name.
  std::string sign_release(std::string_view bytes, bool legacy, std::string_view version = "0.1.40",
                           std::string_view file = package_file_name(kPackagePath)) {
    return kit.sign(bytes, legacy,
                    "timestamp:1765000000 file:" + std::string(file) + " version:" + std::string(version));
  }

  MinisignKit kit;
  MinisignKit other_kit;
  std::filesystem::path install_dir;
  std::filesystem::path program;

 private:
  std::unique_ptr<fake::FakeBackend> fake_;
};

// What the install folder holds besides the program: previous copies and staged files.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sorvin::test
