// Whole-file reads and the one atomic write every local file goes through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// read_file of a file the worker keeps in its data directory: a symbolic link (never followed), or a file
// that is not the person's own (why_not_own), is refused, with the path and the reason, and not read.
std::expected<std::string, IoError> read_file_if_own(const std::filesystem::path& path,
                                                     std::size_t max_bytes = kMaxLocalFileBytes);

// Whether an existing file's text is one its owner's reader accepts.
using ReaderCheck = std::function<bool(std::string_view text)>;

// Writes `bytes` to "<name>.<pid>.tmp" beside `path`, flushes it to disk and renames it over `path`, so a
// failed or interrupted write leaves the previous file whole. The first time in this process that a file is
// replaced, an existing file its owner's reader refuses (`readable`; without one, a ".json" file that is not
// strict JSON) is moved aside to "<name>.bad-<unix time>" first, never silently overwritten.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                               const ReaderCheck& readable = {});

// Tests only: while set, an atomic write for which `fault` answers with an errno value (ENOSPC for a full
// disk) fails with it before anything is written; 0 lets the write go on. It sees the target and the bytes.
using WriteFault = std::function<int(const std::filesystem::path& target, std::string_view bytes)>;
void set_write_fault(WriteFault fault);

// Renames `path` to "<name>.bad-<unix time>" so a file its reader refused is kept for a person to look at,
// and logs that it did (`why` says what was wrong, e.g. "did not hold valid JSON").
std::expected<void, IoError> move_file_aside(const std::filesystem::path& path, std::string_view why);

// dump_json(value, indent) written with write_file_atomic.
std::expected<void, IoError> write_json_file(const std::filesystem::path& path, const Json& value,
                                             int indent = -1, const ReaderCheck& readable = {});

// Removes the "<name>.<pid>.tmp" files a writer that died mid-write left directly in `folder` (a process id
// that no longer runs; never this process's). Links, folders and other names are left alone. Returns how many
// went.
int sweep_stale_temp_files(const std::filesystem::path& folder);

// What the worker keeps is private to its user, whatever the umask: folders 0700, files 0600.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `folder` with every missing parent; each folder made here gets mode 0700 whatever the umask, while
// folders that already exist keep theirs (a parent may be the person's own). Something other than a folder in
// the way fails.
std::expected<void, IoError> make_private_folder(const std::filesystem::path& folder);

// open(2) of `path` with `flags`, creating the file when it is missing; either way the file is left with mode
// 0600 whatever the umask, so nothing written through the descriptor is readable by others. A symbolic link,
// something other than a regular file, or a file of another user at `path` is refused ("refused <path>:
// <why>") and left as it is. Returns the descriptor, which the caller closes.
std::expected<int, IoError> open_private_file(const std::filesystem::path& path, int flags);
// Creates `path` afresh with `flags` (O_WRONLY, ...), private to its user, exclusively and never through a
// link: whatever has the name already (a file a writer that died left, a link someone put there) is removed
// first, as a name, never what a link leads to; a link removed is said. A folder there fails.
std::expected<int, IoError> create_private_file(const std::filesystem::path& path, int flags);
// Gives an open file mode 0600 (`path` only names it in the error).
std::expected<void, IoError> make_open_file_private(int fd, const std::filesystem::path& path);

// Why what `st` describes is not the person's own, as a secure shell judges its key files: another user owns
// it, or group or others can write it. Nullopt when it is theirs alone to change.
std::optional<std::string> why_not_own(const struct stat& st);
// The same words for a rule of the caller's own: "it is owned by another user (uid N)" when its owner does
// not pass, else "group or others can write it (mode NNNN)" when who can write it does not. Nullopt when both
// pass.
std::optional<std::string> ownership_refusal(const struct stat& st, bool owner_passes, bool writers_pass);

// Clears the group and other permission bits of `path` and, with `recursive`, of everything below it when it
// is a folder. A symbolic link is neither changed nor followed. Returns how many entries were changed.
int narrow_to_owner(const std::filesystem::path& path, bool recursive);

}  // namespace sorvin
