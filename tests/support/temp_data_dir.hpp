// A fresh private folder per test that stands in for the user's home: HOME and XDG_DATA_HOME point into it
// for the object's lifetime, so data_dir() and everything under it stays inside. Removed on destruction.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/scoped_env.hpp"

namespace sorvin::test {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;

  // The temporary root (HOME is path()/"home", XDG_DATA_HOME is path()/"data").
  const std::filesystem::path& path() const { return root_; }
  // What data_dir() gives while this object lives: path()/"data"/"Sorvin"/"worker" (not created).
  std::filesystem::path data_dir() const;

 private:
  static std::filesystem::path make_root();

  std::filesystem::path root_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> xdg_;
};

// A fixture for tests that touch the data directory.
class DataDirTest : public ::testing::Test {
 protected:
  TempDataDir temp_;
};

}  // namespace sorvin::test
