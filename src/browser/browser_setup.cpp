/*
 * Finds, checks and installs the Chromium build that the engine's interpreter asks for. The
 * revision query yields a name that is checked before it becomes part of the marker's path. An
 * install first passes the folder checks, then runs the helper process, whose output is cut into
 * lines that feed both the progress figure and a capped text. When the run fails, that text and
 * standard error are searched for a known cause, which selects the code and message for the
 * person.
 */
#include "browser/browser_setup.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "sidecar/helper_script.hpp"

namespace sorvin {
namespace fs = std::filesystem;
namespace {

// Unlike `std::isdigit`, this is defined for negative `char` values too, which bytes of a
// multi-byte character can be.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool is_plain_revision(std::string_view revision) {
  if (revision.empty() || revision.size() > 128 || revision == "." || revision == "..") return false;
  // No path separator is in the set, so a name that passes stays one component below the browsers
  // folder.
  return std::all_of(revision.begin(), revision.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<std::string, std::string> query_chromium_revision(const EngineLocations& locations,
                                                                const std::string& interpreter, Clock& clock,
                                                                const Timings& timings) {
  HelperScriptRun run;
  run.command = locations.python_command(interpreter);
  run.command.args = {"-c", std::string(kRevisionScript)};
  run.capture_stderr = false;
  run.deadline = timings.revision_query_deadline;
  HelperScriptOutcome outcome = run_helper_script(std::move(run), clock);
  using Status = HelperScriptOutcome::Status;
  if (outcome.status == Status::StartFailed) {
    return std::unexpected("could not ask the bundled interpreter for the Chromium revision: " +
                           outcome.start_error);
  }
  if (outcome.status == Status::TimedOut) {
    return std::unexpected(std::string("the bundled interpreter did not report a Chromium revision in time"));
  }
  if (!outcome.ok())
    return std::unexpected(std::string("the bundled playwright did not report a Chromium revision"));
  // `print` ends its output with a newline, which the plain-name check would refuse, so the text
  // is trimmed first. Invalid bytes are made valid UTF-8 before anything else looks at them.
  std::string text = to_valid_utf8(outcome.out);
  std::string revision(trim_ascii(text));
  if (revision.empty()) return std::unexpected(std::string("empty Chromium revision"));
  if (!is_plain_revision(revision))
    return std::unexpected(std::string("the Chromium revision is not a plain name"));
  return revision;
}

bool chromium_present(const EngineLocations& locations, std::string_view revision) {
  // A marker in a folder others can change proves nothing.
  if (!is_plain_revision(revision) || locations.browsers_folder_refusal()) return false;
  std::error_code ec;
  fs::path marker =
      locations.playwright_browsers_path() / ("chromium-" + std::string(revision)) / "INSTALLATION_COMPLETE";
  // With an error code passed in, a missing or unreadable path gives false instead of an
  // exception.
  return fs::is_regular_file(marker, ec);
}

std::expected<void, IoError> make_browsers_folder(const EngineLocations& locations) {
  const fs::path folder = locations.playwright_browsers_path();
  // This compares the paths as written and does not ask the file system, so another spelling of
  // the same folder, such as one through a symbolic link, takes the branch below.
  if (folder == locations.data_dir / "ms-playwright") return make_private_folder(folder);
  // A folder the person named may be shared with their other accounts: it is made as they would make it.
  std::error_code ec;
  // A folder that already exists is no error here, so a repeated install passes through and leaves
  // its permissions alone.
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(IoError{ec.value(), "could not create " + folder.string() + ": " + ec.message()});
  }
  return {};
}

std::string_view setup_failure_code(SetupFailure failure) {
  switch (failure) {
    case SetupFailure::Offline:
      return "E_SETUP_OFFLINE";
    case SetupFailure::DiskFull:
      return "E_SETUP_DISK_FULL";
    // `Failed` leaves the switch to share the final return, which also gives a value outside the
    // enum a defined answer.
    case SetupFailure::Failed:
      break;
  }
  return "E_SETUP_FAILED";
}

std::string_view setup_failure_body(SetupFailure failure) {
  switch (failure) {
    case SetupFailure::Offline:
      return "Sorvin could not reach the download. Check your connection, then try again.";
    case SetupFailure::DiskFull:
      return "There is not enough room on this disk. Free up about 400 MB, then try again.";
    case SetupFailure::Failed:
      break;
  }
  return "The download stopped before it finished. Try again.";
}

SetupFailure classify_install_failure(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  // The words must be lower case, because they are looked up in lowered text. Their order is the
  // priority: the table is walked from the top, not the text, so output with "ECONNRESET" first
  // and "ENOSPC" later still gives `DiskFull`. Each word matches anywhere, even inside a longer
  // one.
  static constexpr std::array<std::pair<std::string_view, SetupFailure>, 10> kWords = {{
      {"enospc", SetupFailure::DiskFull},
      {"no space left", SetupFailure::DiskFull},
      {"enotfound", SetupFailure::Offline},
      {"getaddrinfo", SetupFailure::Offline},
      {"econnrefused", SetupFailure::Offline},
      {"econnreset", SetupFailure::Offline},
      {"etimedout", SetupFailure::Offline},
      {"network", SetupFailure::Offline},
      {"proxy", SetupFailure::Offline},
      {"certificate", SetupFailure::Offline},
  }};
  for (const auto& [word, failure] : kWords) {
    if (lower.find(word) != std::string::npos) return failure;
  }
  return SetupFailure::Failed;
}

// Works out the overall figure from one line plus the sizes of the downloads before it. With a
// total of 164, "50% of 100 MiB" gives 50 / 164, so 30. "100% of 100 MiB" then gives 60. A
// following "50% of 40 MiB" adds 20 to the finished 100, and 120 / 164 gives 73. A line that does
// not parse changes nothing.
std::optional<std::uint32_t> InstallProgress::on_line(std::string_view line) {
  std::size_t at = line.find("% of");
  if (at == std::string_view::npos) return std::nullopt;
  // Walks back from the "%" over the digits, so a drawn bar or other text in front of the number
  // does not matter.
  std::size_t digits_start = at;
  while (digits_start > 0 && is_digit(line[digits_start - 1])) --digits_start;
  std::string_view digits = line.substr(digits_start, at - digits_start);
  if (digits.empty()) return std::nullopt;
  std::uint32_t percent = 0;
  // A number too large for 32 bits is reported as an error by `from_chars`, and the line is
  // ignored.
  if (auto r = std::from_chars(digits.data(), digits.data() + digits.size(), percent); r.ec != std::errc{})
    return std::nullopt;

  std::string_view rest = line.substr(at + 4);
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_ascii_space(rest[word_end])) ++word_end;
  std::string_view word = rest.substr(0, word_end);
  if (word.empty()) return std::nullopt;
  float size = 0;
  auto r = std::from_chars(word.data(), word.data() + word.size(), size);
  // The whole word must be a number, so "2.3MiB" without a space is refused. Writing `!(size > 0)`
  // rather than `size <= 0` also turns away NaN, which `from_chars` can parse.
  if (r.ec != std::errc{} || r.ptr != word.data() + word.size() || !(size > 0)) return std::nullopt;

  const float pct = static_cast<float>(std::min<std::uint32_t>(percent, 100));
  // A changed size is the sign that the next download has begun. The previous one then counts in
  // full, even if its last line showed less than 100%.
  if (size != current_size_) {
    if (current_size_ > 0) finished_total_ += current_size_;
    current_size_ = size;
  }
  float overall = ((size * pct / 100.0f) + finished_total_) / kInstallTotalSize * 100.0f;
  // Downloads that add up to more than the expected total would pass 100: a size of 200 at 100%
  // comes to about 121 and is held at 99.
  overall = std::clamp(overall, 0.0f, 99.0f);
  auto whole = static_cast<std::uint32_t>(overall);
  // A new download or a repeated line can give a figure no higher than the last one, and it is
  // dropped. Since the count starts at 0, a result of 0 is not reported either.
  if (whole <= last_sent_) return std::nullopt;
  last_sent_ = whole;
  return whole;
}

std::expected<void, SetupFailure> run_browser_install(const EngineLocations& locations,
                                                      const std::string& interpreter, Clock& clock,
                                                      const Timings& timings,
                                                      const std::function<void(std::uint32_t)>& on_percent) {
  // Both folder checks come before the folder is made, so a refused or system folder is left
  // untouched.
  if (auto refused = locations.browsers_folder_refusal()) {
    log::error(kBrowserLogTarget, "{}", refused->log_text);
    return std::unexpected(SetupFailure::Failed);
  }
  if (locations.browsers_folder_is_the_systems()) {
    log::error(
        kBrowserLogTarget,
        "not installing into the browsers folder {}: it is a system install, kept by its administrator",
        locations.playwright_browsers_path().string());
    return std::unexpected(SetupFailure::Failed);
  }
  if (auto made = make_browsers_folder(locations); !made) {
    log::error(kBrowserLogTarget, "could not make the browser directory: {}",
               std::system_category().message(made.error().code));
    return std::unexpected(SetupFailure::DiskFull);
  }

  // The output callback changes these three through references, so they must stay alive until the
  // helper run has returned.
  std::string collected;
  LineCutter cutter;
  InstallProgress progress;
  HelperScriptRun run;
  run.command = locations.python_command(interpreter);
  run.command.args = {"-m", "playwright", "install", "chromium", "--no-shell"};
  // The limit is on silence, not on total time, so a slow download may go on as long as it keeps
  // writing.
  run.silence_limit = timings.browser_install_stall;
  run.on_stdout = [&](std::string_view chunk) {
    cutter.feed(chunk, [&](std::string_view raw) {
      std::string text = to_valid_utf8(raw);
      std::string_view line = trim_ascii(text);
      // A "\r\n" ending reaches this point as an extra empty line, because the cutter ends a line
      // at each of the two characters.
      if (line.empty()) return;
      // The collected output feeds only the failure classifier; it is capped like the streams.
      if (collected.size() < kMaxHelperOutputBytes) collected.append(line).append("\n");
      // This stays outside the size cap, so the percentage keeps moving after the collected text
      // is full.
      if (auto pct = progress.on_line(line); pct && on_percent) on_percent(*pct);
    });
  };
  HelperScriptOutcome outcome = run_helper_script(std::move(run), clock);
  using Status = HelperScriptOutcome::Status;
  if (outcome.status == Status::StartFailed) {
    log::error(kBrowserLogTarget, "could not start the browser download: {}", outcome.start_error);
    return std::unexpected(SetupFailure::Failed);
  }
  if (outcome.ok()) {
    if (on_percent) on_percent(100);
    return {};
  }
  // A stalled run only gets this extra log line and then goes on to the classifier, so a network
  // error printed before the silence still decides the cause.
  if (outcome.status == Status::TimedOut) {
    log::error(kBrowserLogTarget, "the browser download wrote nothing for {}s; stopping it",
               std::chrono::duration_cast<std::chrono::seconds>(timings.browser_install_stall).count());
  }
  SetupFailure failure = classify_install_failure(collected + "\n" + to_valid_utf8(outcome.err));
  log::error(kBrowserLogTarget, "the browser download failed: {}", setup_failure_code(failure));
  return std::unexpected(failure);
}

}  // namespace sorvin
