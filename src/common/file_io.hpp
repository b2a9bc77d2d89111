// Whole-file reads and the one atomic write every local file goes through.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sorvin {

struct IoError {
  int code = 0;         // errno value (0 when not from the OS)
  std::string message;  // what failed, with the path
};

inline constexpr std::size_t kMaxLocalFileBytes = 16u * 1024 * 1024;

// Reads a whole file; a file larger than `max_bytes` fails.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes = kMaxLocalFileBytes);

// Whether an existing file's text is one its owner's reader accepts.
using ReaderCheck = std::function<bool(std::string_view text)>;

// Writes `bytes` to "<name>.<pid>.tmp" beside `path`, flushes it to disk and renames it over `path`, so a
// failed or interrupted write leaves the previous file whole. The first time in this process that a file is
// replaced, an existing file its owner's reader refuses (`readable`; without one, a ".json" file that is not
// strict JSON) is moved aside to "<name>.bad-<unix time>" first, never silently overwritten.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                               const ReaderCheck& readable = {});

// Renames `path` (a file, a folder or a link) to "<name>.bad-<unix time>", or "<name>.bad-<unix time>-<n>"
// (n = 2, 3, ...) when an earlier copy took that name, so a file its reader refused is kept for a person to
// look at and no kept copy replaces another; logs that it did (`why` says what was wrong, e.g. "did not hold
// valid JSON"). Returns where it went.
std::expected<std::filesystem::path, IoError> move_file_aside(const std::filesystem::path& path,
                                                              std::string_view why);

// move_file_aside without the log line, for an owner that says it in its own words.
std::expected<std::filesystem::path, IoError> rename_aside(const std::filesystem::path& path);

// Reads a file the worker reads at start: its text when there is one its owner can use (`usable`). Anything
// else there (a folder, a read error, text `usable` refuses) is said in the log once, under `log_target` with
// the reason (`what` names what the file should hold), and moved aside, so it is never overwritten and not
// said again. Nullopt when there is no usable file.
std::optional<std::string> read_or_set_aside(const std::filesystem::path& path, std::string_view log_target,
                                             std::string_view what, const ReaderCheck& usable);

// Writes `bytes` beside `path` as "<name>.<tag>-<unix time>" (or "...-<n>" when taken), through a flushed
// temporary file, never replacing an existing file: the damaged entries of a kept file, set aside on their
// own. Returns the file written.
std::expected<std::filesystem::path, IoError> write_aside_file(const std::filesystem::path& path,
                                                               std::string_view tag, std::string_view bytes);

// Reads a file the worker keeps itself: nullopt when there is none; an error, with the reason, when something
// it cannot use is there (a folder, a symbolic link, another kind of file, a read error, too large), which its
// owner then moves aside.
std::expected<std::optional<std::string>, IoError> read_own_file(const std::filesystem::path& path);

// dump_json(value, indent) written with write_file_atomic.
std::expected<void, IoError> write_json_file(const std::filesystem::path& path, const Json& value,
                                             int indent = -1, const ReaderCheck& readable = {});

// Removes the "<name>.<pid>.tmp" files a writer that died mid-write left directly in `folder` (a process id
// that no longer runs; never this process's). Links, folders and other names are left alone. Returns how many
// went.
int sweep_stale_temp_files(const std::filesystem::path& folder);

}  // namespace sorvin
