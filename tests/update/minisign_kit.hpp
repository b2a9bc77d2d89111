// Keys and signatures made at test time by the `minisign` program (Debian package `minisign`), so the
// verifier is checked against the real tool's output, legacy and prehashed.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sorvin::test {

inline std::string base64_of(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_whole(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One key pair in `folder`; sign() signs bytes with it.
class MinisignKit {
 public:
  // False (with a test failure) when the program is missing or fails.
  bool make(const std::filesystem::path& folder) {
    folder_ = folder;
    std::filesystem::create_directories(folder_);
    if (!run("minisign -G -W -p " + q(folder_ / "k.pub") + " -s " + q(folder_ / "k.key"))) return false;
    public_key_file = read_whole(folder_ / "k.pub");
    public_key_base64 = base64_of(public_key_file);
    return true;
  }

  // The .minisig text of `bytes`; prehashed unless `legacy`; the trusted comment when given.
  std::string sign(std::string_view bytes, bool legacy, const std::string& trusted_comment = "") {
    const auto file = folder_ / "file.bin";
    const auto sig = folder_ / "file.bin.minisig";
    write_whole(file, bytes);
    std::filesystem::remove(sig);
    std::string cmd = "minisign -S" + std::string(legacy ? " -l" : "") + " -s " + q(folder_ / "k.key") +
                      " -m " + q(file) + " -x " + q(sig);
    if (!trusted_comment.empty()) cmd += " -t " + q(trusted_comment);
    if (!run(cmd)) return {};
    return read_whole(sig);
  }

  std::string public_key_file;
  std::string public_key_base64;

 private:
  static std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static bool run(const std::string& cmd) {
    const int rc = std::system((cmd + " </dev/null >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0) << "`" << cmd << "` failed; the tests need the minisign program (scripts/packages.txt)";
    return rc == 0;
  }
  std::filesystem::path folder_;
};

}  // namespace sorvin::test
