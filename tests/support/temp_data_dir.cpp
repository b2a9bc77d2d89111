/*
 * Makes a uniquely named root, creates the home and data folders in it, then points the
 * environment at them; destruction undoes this in reverse.
 */
#include "support/temp_data_dir.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sorvin::test {
namespace fs = std::filesystem;

fs::path TempDataDir::make_root() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so `pattern` holds the
  // real path afterwards.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return fs::path(pattern);
}

TempDataDir::TempDataDir() : root_(make_root()) {
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "data");
  home_.emplace("HOME", (root_ / "home").string());
  xdg_.emplace("XDG_DATA_HOME", (root_ / "data").string());
}

TempDataDir::~TempDataDir() {
  xdg_.reset();
  home_.reset();
  std::error_code ec;
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

fs::path TempDataDir::data_dir() const {
  return root_ / "data" / "Sorvin" / "worker";
}

}  // namespace sorvin::test
