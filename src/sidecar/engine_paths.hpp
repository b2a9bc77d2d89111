// Where the engine's interpreter, scripts, browser profiles and downloaded browsers are, and how every
// interpreter child is prepared. Stateless: each call reads the injected environment and the disk afresh,
// never fails, and ends with a path (relative when nothing else applies); only make_browser_profile_dir
// writes.
//
// Linux layout: the resource folder is the folder of the program file; the interpreter is
// <resource>/sidecar/python/bin/python3 beside the scripts under <resource>/sidecar.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childproc/child_process.hpp"
#include "common/file_io.hpp"

namespace sorvin {

// Why the browsers folder is not used: the log's words and the person's.
struct BrowsersFolderRefusal {
  std::string log_text;  // "refusing the browsers folder <path>: <reason>"
  std::string plain;     // a sentence for the setup checklist
};

struct ChromePresence {
  bool installed = false;
  bool user_data_readable = false;
};

struct EngineLocations {
  childproc::Environment env;                         // the worker's environment
  std::optional<std::filesystem::path> resource_dir;  // none when it cannot be resolved
  std::optional<std::filesystem::path> build_tree;    // development fallback, a build setting
  std::filesystem::path data_dir;
  std::vector<std::filesystem::path> chrome_fixed_paths = {"/opt/google/chrome/chrome"};

  // The process's own inputs: its environment and the folder of its program file, with `data_dir`.
  static EngineLocations from_process(std::filesystem::path data_dir);

  // A variable is set when present with a valid UTF-8 value (empty counts as set).
  std::optional<std::string> var(std::string_view name) const;

  std::filesystem::path engine_dir() const;
  std::filesystem::path adapter_script() const;
  std::filesystem::path extract_text_script() const;
  std::filesystem::path apply_docx_script() const;
  // The script that opens the engine's browser for the person to sign in to Google.
  std::filesystem::path open_signin_script() const;
  std::filesystem::path browser_profile_dir(unsigned slot) const;
  // Creates browser_profile_dir(slot) (and a missing data directory) private to its user, 0700 whatever the
  // umask: the engine's own files inside keep the modes the engine gives them, and this folder keeps them
  // from everyone else. An existing folder is left as it is. The one call here that touches the disk.
  std::expected<std::filesystem::path, IoError> make_browser_profile_dir(unsigned slot) const;
  // The one browsers folder for the installer, the presence test and every engine: the worker's own
  // non-empty PLAYWRIGHT_BROWSERS_PATH, else <data>/ms-playwright.
  std::filesystem::path playwright_browsers_path() const;
  // Why that folder must not be used, checked where it lies as the data folder is: another user owns it or
  // others can write it, or the same of the folder it is in when the environment names it (the worker's own
  // is in the data folder, checked at start). None when it is the person's own (their private group may
  // write it), a system install root owns and only root can write, or not there yet.
  std::optional<BrowsersFolderRefusal> browsers_folder_refusal() const;
  // Whether that folder is there and belongs to someone else (a system install): used, never installed into.
  bool browsers_folder_is_the_systems() const;
  ChromePresence find_chrome() const;
  // The first of those answers alone: whether Google Chrome is installed.
  bool chrome_installed() const;
  // Where Chrome's program is looked for, in that order: the fixed paths, then each name in each PATH folder.
  std::vector<std::filesystem::path> chrome_candidates() const;
  // The person's Chrome user data (~/.config/google-chrome), none without HOME.
  std::optional<std::filesystem::path> chrome_user_data_dir() const;
  // A child command for the interpreter with the cleaned environment; the caller adds arguments and streams.
  childproc::SpawnSpec python_command(std::string program) const;
};

// The interpreter below the resource folder, as text; empty without a resource folder.
std::string engine_python_path(const std::optional<std::filesystem::path>& resource_dir);

// The folder of the running program file, or none.
std::optional<std::filesystem::path> program_resource_dir();

}  // namespace sorvin
