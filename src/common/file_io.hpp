// Whole-file reads and the one atomic write every local file goes through.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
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

// Writes `bytes` to "<name>.<pid>.tmp" beside `path`, flushes it to disk and renames it over `path`, so a
// failed or interrupted write leaves the previous file whole. The first time in this process that a JSON file
// is replaced, an existing file that does not parse as JSON is moved aside to "<name>.bad-<unix time>" first.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Renames `path` to "<name>.bad-<unix time>" so a file its reader refused is kept for a person to look at,
// and logs that it did (`why` says what was wrong, e.g. "did not hold valid JSON").
std::expected<void, IoError> move_file_aside(const std::filesystem::path& path, std::string_view why);

// dump_json(value, indent) written with write_file_atomic.
std::expected<void, IoError> write_json_file(const std::filesystem::path& path, const Json& value,
                                             int indent = -1);

}  // namespace sorvin
