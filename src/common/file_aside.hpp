// Keeping what the worker cannot use for a person to look at: moved-aside copies that never replace one
// another, the damaged entries of a kept file set aside by themselves, and the reads of the worker's own
// files that say what they cannot use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace sorvin {

// Renames `path` (a file, a folder or a link) to "<name>.bad-<unix time>", or "<name>.bad-<unix time>-<n>"
// (n = 2, 3, ...) when an earlier copy took that name, so no kept copy replaces another, and logs it as
// move_file_aside (common/file_io.hpp) does, which is this without the returned path.
std::expected<std::filesystem::path, IoError> move_file_aside_to(const std::filesystem::path& path,
                                                                 std::string_view why);

// move_file_aside_to without the log line, for an owner that says it in its own words.
std::expected<std::filesystem::path, IoError> rename_aside(const std::filesystem::path& path);

// What was moved out of the way of the person's own entry: `said` is the sentence for the log ("<path> could
// not be used (<why>); moved it aside to <aside>", or why it could not be moved), `moved` whether it went.
struct MovedAside {
  std::string said;
  bool moved = false;
};

// Moves aside a symbolic link (never followed) or an entry of another user standing at `path`, where the
// worker keeps a folder or file of its own; its owner says `said`. Nullopt when nothing is there or it is the
// person's own (an entry of theirs of the wrong kind is left for its maker to report).
std::optional<MovedAside> set_aside_if_not_own(const std::filesystem::path& path);

// Reads a file the worker reads at start: its text when there is one its owner can use (`usable`). Anything
// else there (a folder, a read error, text `usable` refuses) is said in the log once, under `log_target` with
// the reason (`what` names what the file should hold), and moved aside, so it is never overwritten and not
// said again. Nullopt when there is no usable file.
std::optional<std::string> read_or_set_aside(const std::filesystem::path& path, std::string_view log_target,
                                             std::string_view what, const ReaderCheck& usable);

// read_file_if_own for a reader that otherwise reads quietly: a file refused as not the person's own, or a
// link, is said in the log under `log_target`, with the reason, and moved aside as read_or_set_aside does;
// any other failure is only returned.
std::expected<std::string, IoError> read_file_if_own_or_aside(const std::filesystem::path& path,
                                                              std::string_view log_target);

// Writes `bytes` beside `path` as "<name>.<tag>-<unix time>" (or "...-<n>" when taken), through a flushed
// temporary file, never replacing an existing file: the damaged entries of a kept file, set aside on their
// own. Returns the file written.
std::expected<std::filesystem::path, IoError> write_aside_file(const std::filesystem::path& path,
                                                               std::string_view tag, std::string_view bytes);

// Reads a file the worker keeps itself: nullopt when there is none; an error, with the reason, when something
// it cannot use is there (a folder, a symbolic link, another kind of file, a file that is not the person's
// own, a read error, too large), which its owner then moves aside.
std::expected<std::optional<std::string>, IoError> read_own_file(const std::filesystem::path& path);

}  // namespace sorvin
