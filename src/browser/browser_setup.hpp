// The engine's private Chromium: which build the engine expects (asked of its interpreter), whether that
// build is in the browsers folder, and the first-run download through the engine's own installer, turned into
// one rising percentage and, on failure, one of three causes for the person.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/file_io.hpp"
#include "common/timings.hpp"
#include "sidecar/engine_paths.hpp"

namespace sorvin {

inline constexpr std::string_view kBrowserLogTarget = "sorvin_worker_lib::browser";

// The one-line script that prints the Chromium revision the engine's automation library is pinned to.
inline constexpr std::string_view kRevisionScript =
    "import json,os,playwright;p=os.path.join(os.path.dirname(playwright.__file__),'driver','package','"
    "browsers.json');print(next(b['revision'] for b in json.load(open(p))['browsers'] if "
    "b['name']=='chromium'))";

// Asks the interpreter for the pinned revision (standard error discarded, killed with its group after
// `revision_query_deadline`). The error is the message to log. A revision that is not a plain name
// ([A-Za-z0-9._-], at most 128 bytes, not "." or "..") is refused: it becomes part of a path.
std::expected<std::string, std::string> query_chromium_revision(const EngineLocations& locations,
                                                                const std::string& interpreter, Clock& clock,
                                                                const Timings& timings);
bool is_plain_revision(std::string_view revision);

// <browsers folder>/chromium-<revision>/INSTALLATION_COMPLETE is a file, in a browsers folder that is the
// person's own (`browsers_folder_refusal`).
bool chromium_present(const EngineLocations& locations, std::string_view revision);

// Creates the browsers folder with its parents: the worker's own <data>/ms-playwright private to its user
// (0700 whatever the umask, as every folder the worker makes in its data directory), a folder the person
// named with PLAYWRIGHT_BROWSERS_PATH as their umask makes it.
std::expected<void, IoError> make_browsers_folder(const EngineLocations& locations);

enum class SetupFailure { Offline = 0, DiskFull = 1, Failed = 2 };
std::string_view setup_failure_code(SetupFailure failure);
std::string_view setup_failure_body(SetupFailure failure);

// Sorts a failed download's output by the first error word it holds (ASCII case ignored).
SetupFailure classify_install_failure(std::string_view text);

// Cuts a byte stream into lines ending at "\n" or "\r" (the terminator dropped); bytes after the last
// terminator wait for the next chunk and are never handed out when the stream ends there.
class LineCutter {
 public:
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = pending_.find_first_of("\r\n", start);
      if (end == std::string::npos) break;
      on_line(std::string_view(pending_).substr(start, end - start));
      start = end + 1;
    }
    pending_.erase(0, start);
  }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  std::string pending_;
};

// The download's overall percentage from the installer's "<n>% of <size> <unit>" lines: never falls, and
// stays at most 99 (100 is only sent once the installer has exited with 0).
class InstallProgress {
 public:
  // The new percentage when this trimmed line raises it.
  std::optional<std::uint32_t> on_line(std::string_view line);
  std::uint32_t last_sent() const { return last_sent_; }

 private:
  float current_size_ = 0;
  float finished_total_ = 0;
  std::uint32_t last_sent_ = 0;
};

// The size of a whole install in the installer's units (the intro text speaks of about 165 MB).
inline constexpr float kInstallTotalSize = 164.0f;

// Runs the installer ("-m playwright install chromium --no-shell") through the interpreter into the browsers
// folder, never into one that is not the person's own (a system install is used, never installed into).
// `on_percent` sees every rise of the percentage, then 100 after a successful exit. The installer is killed
// with its group when it stays silent for `browser_install_stall`.
std::expected<void, SetupFailure> run_browser_install(const EngineLocations& locations,
                                                      const std::string& interpreter, Clock& clock,
                                                      const Timings& timings,
                                                      const std::function<void(std::uint32_t)>& on_percent);

}  // namespace sorvin
