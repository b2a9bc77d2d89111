/*
 * Records a fatal failure as JSON on disk and turns it into a report body later. Writing goes from
 * build_crash_marker, which redacts, through crash_marker_to_json to a file that replaces the
 * earlier one. On the way back, read_crash_marker parses it and crash_report_from_marker adds the
 * current log tail. Once a report is sent, the marker that was read goes to clear_crash_marker,
 * which deletes the file only if it still holds that same crash.
 */
#include "crashlog/crash_marker.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "config/data_dir.hpp"
#include "crashlog/file_logger.hpp"
#include "crashlog/log_target.hpp"
#include "logging/redact.hpp"

namespace sorvin {
namespace {

// A string_view need not end in a NUL, so each text is printed with an explicit length; printf
// takes that precision as an int.
void report_to_stderr(std::string_view prefix, std::string_view error) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(prefix.size()), prefix.data(),
               static_cast<int>(error.size()), error.data());
}

// Problems are recorded in `f`, and the empty list returned with them looks just like an absent
// member, so the result counts only once f.finish() has succeeded.
std::vector<std::string> read_lines(const Json* v, std::string_view key, Fields& f) {
  std::vector<std::string> out;
  if (v == nullptr) return out;  // absent: empty
  if (!v->is_array()) {
    f.fail(key, "is not a list");
    return out;
  }
  for (const Json& line : *v) {
    if (!line.is_string()) {
      f.fail(key, "holds an item that is not a string");
      return {};
    }
    out.push_back(line.get<std::string>());
  }
  return out;
}

}  // namespace

std::filesystem::path crash_marker_path() {
  return data_dir() / "last-crash.json";
}

// Uses only what it is given, neither clock nor disk. Backtrace lines pass through unredacted, so
// a caller must not hand in raw ones.
CrashMarker build_crash_marker(SysTime when, std::string_view kind, std::string_view message,
                               std::vector<std::string> backtrace,
                               const std::vector<std::string>& stderr_tail) {
  CrashMarker m;
  m.when = format_rfc3339(when, UtcSuffix::PlusZero);
  m.app_version = kAppVersion;
  m.os = kCrashOs;
  m.kind = kind;
  m.message = redact_text(message);
  m.backtrace = std::move(backtrace);
  m.sidecar_stderr_tail.reserve(stderr_tail.size());
  for (const std::string& line : stderr_tail) m.sidecar_stderr_tail.push_back(redact_text(line));
  return m;
}

Json crash_marker_to_json(const CrashMarker& m) {
  Json j = Json::object();
  j["when"] = m.when;
  j["app_version"] = m.app_version;
  j["os"] = m.os;
  j["kind"] = m.kind;
  j["message"] = m.message;
  // Set to an array before the loop, so an empty backtrace is written as [] and the member is
  // always present.
  j["backtrace"] = Json::array();
  for (const std::string& line : m.backtrace) j["backtrace"].push_back(line);
  j["sidecar_stderr_tail"] = Json::array();
  for (const std::string& line : m.sidecar_stderr_tail) j["sidecar_stderr_tail"].push_back(line);
  return j;
}

// Differs from the marker's JSON: it has no `when` and no engine stderr, and carries log_tail and
// device_id instead.
Json crash_report_body_json(const CrashReportBody& body) {
  Json j = Json::object();
  j["app_version"] = body.app_version;
  j["os"] = body.os;
  j["kind"] = body.kind;
  j["message"] = body.message;
  j["backtrace"] = Json::array();
  for (const std::string& line : body.backtrace) j["backtrace"].push_back(line);
  j["log_tail"] = Json::array();
  for (const std::string& line : body.log_tail) j["log_tail"].push_back(line);
  j["device_id"] = body.device_id ? Json(*body.device_id) : Json(nullptr);
  return j;
}

// The two lists may be absent and then read as empty; the five text members are asked for as
// required. Nothing is returned until finish() has accepted them all.
std::expected<CrashMarker, JsonError> parse_crash_marker(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  Fields f(*doc, "CrashMarker");
  CrashMarker m;
  m.when = f.str("when");
  m.app_version = f.str("app_version");
  m.os = f.str("os");
  m.kind = f.str("kind");
  m.message = f.str("message");
  m.backtrace = read_lines(f.opt_any("backtrace"), "backtrace", f);
  m.sidecar_stderr_tail = read_lines(f.opt_any("sidecar_stderr_tail"), "sidecar_stderr_tail", f);
  if (auto done = f.finish(); !done) return std::unexpected(done.error());
  return m;
}

void write_crash_marker(std::string_view kind, std::string_view message, std::vector<std::string> backtrace,
                        const std::vector<std::string>& stderr_tail) {
  // The system clock's tick differs between platforms, so the time is brought to nanoseconds
  // explicitly.
  const SysTime now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const CrashMarker marker = build_crash_marker(now, kind, message, std::move(backtrace), stderr_tail);
  (void)make_private_folder(data_dir());  // the write below reports a folder that cannot be made
  // Written through a temporary file and a rename, so two crashes at once leave one whole marker.
  const auto readable = [](std::string_view text) { return parse_crash_marker(text).has_value(); };
  if (auto written = write_json_file(crash_marker_path(), crash_marker_to_json(marker), 2, readable);
      !written) {
    report_to_stderr("crashlog: could not write last-crash.json: ", written.error().message);
  }
}

std::optional<CrashMarker> read_crash_marker() {
  auto text = read_file_if_own_or_aside(crash_marker_path(), kCrashlogLogTarget);
  if (!text) return std::nullopt;
  // A file that reads but does not parse gives nullopt and is left where it is; the next crash
  // written replaces it.
  auto marker = parse_crash_marker(*text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

void clear_crash_marker() {
  std::error_code ignored;
  // The error_code overload reports failures through its argument instead of throwing, and the
  // result is dropped on purpose.
  std::filesystem::remove(crash_marker_path(), ignored);
}

bool clear_crash_marker(const CrashMarker& expected) {
  // Take the file out of the way first, so the marker compared is the marker deleted; a crash recorded
  // meanwhile lands as a new last-crash.json and is left alone.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path path = crash_marker_path();
  // The name stays in the same folder, so the rename is a single atomic step within one file
  // system. Process id and counter keep concurrent callers apart: process 4321 first uses
  // last-crash.json.4321.0.clearing, then last-crash.json.4321.1.clearing.
  std::filesystem::path taken = path;
  taken += ".";
  taken += std::to_string(::getpid());
  taken += ".";
  taken += std::to_string(counter.fetch_add(1));
  taken += ".clearing";
  // Fails when there is no marker or another caller has just taken it; either way this call
  // deleted nothing.
  if (::rename(path.c_str(), taken.c_str()) != 0) return false;

  auto text = read_file(taken);
  // Stays empty when the file cannot be read or parsed. Such a file counts as not matching and
  // takes the path that puts it back.
  std::optional<CrashMarker> held;
  if (text) {
    if (auto m = parse_crash_marker(*text)) held = std::move(*m);
  }
  // Compares all seven members, `when` included, so a repeat of the same failure with another time
  // stamp is not mistaken for the one sent.
  if (held && *held == expected) {
    ::unlink(taken.c_str());
    return true;
  }
  // Not the marker that was sent: put it back unless a newer marker took its place meanwhile (link never
  // replaces an existing file), in which case the newer one is the last crash and this one goes.
  if (::link(taken.c_str(), path.c_str()) == 0 || errno == EEXIST) {
    ::unlink(taken.c_str());
  } else {
    (void)::rename(taken.c_str(), path.c_str());  // a file system without hard links
  }
  return false;
}

// Copies everything but `when` and the engine's stderr tail, which have no place in the report.
// The log tail is read now, so it can hold lines written after the crash; it is empty if the log
// cannot be read.
CrashReportBody crash_report_from_marker(const CrashMarker& marker) {
  CrashReportBody body;
  body.app_version = marker.app_version;
  body.os = marker.os;
  body.kind = marker.kind;
  body.message = marker.message;
  body.backtrace = marker.backtrace;
  body.log_tail = log_tail();
  return body;
}

}  // namespace sorvin
