// An asset table made in the test the way the build's packer makes one: each file brotli-compressed, the
// entries sorted by key. The table points into this object, so keep it alive while the table is used.
//
//   test::TestAssetTable site({{"/index.html", "<!doctype html>"}, {"/app.js", "…"}});
//   serve(site.table(), "/", policy);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "shell/assets.hpp"

namespace sorvin::test {

class TestAssetTable {
 public:
  explicit TestAssetTable(std::map<std::string, std::string> files);
  TestAssetTable(std::initializer_list<std::pair<const std::string, std::string>> files)
      : TestAssetTable(std::map<std::string, std::string>(files)) {}
  TestAssetTable(const TestAssetTable&) = delete;
  TestAssetTable& operator=(const TestAssetTable&) = delete;

  shell::AssetTable table() const { return entries_; }
  // The entries, to damage one on purpose.
  std::vector<shell::EmbeddedAsset>& entries() { return entries_; }
  // The original bytes of `key`.
  const std::string& file(const std::string& key) const { return files_.at(key); }

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::vector<std::uint8_t>> compressed_;
  std::vector<shell::EmbeddedAsset> entries_;
};

}  // namespace sorvin::test
