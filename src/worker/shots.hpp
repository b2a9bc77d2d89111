// The screenshot folders of the data directory: `shots/<pick id>` holds what the engine wrote during one run;
// `shots/last-parked/<pick id>` keeps the folder of a parked run for the person, the whole of last-parked
// held to kLastParkedMaxBytes by deleting the oldest folders. A pick id becomes a folder name only when it is
// a plain id (common/path_id.hpp), so no id can reach outside `shots`. Nothing here follows a symbolic link:
// links are measured, copied and deleted as links. No lock is needed; callers run this in their own task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace sorvin {

inline constexpr std::uint64_t kLastParkedMaxBytes = 10'485'760;  // 10 MiB
inline constexpr std::string_view kLastParkedFolder = "last-parked";

std::filesystem::path shots_root();        // data_dir() / "shots"
std::filesystem::path last_parked_root();  // shots_root() / "last-parked"
// The run folder of a pick; none when the id is not a plain id.
std::optional<std::filesystem::path> shots_dir(std::string_view pick_id);

// Creates `to` with its parents, then copies every entry of `from` into it: folders (not links) by recursion,
// symbolic links as links (never followed), everything else as a file with its contents. Stops at the first
// error and returns it.
std::expected<void, std::error_code> copy_dir_all(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

struct ListedDir {
  std::filesystem::path path;
  std::filesystem::file_time_type last_write;
};
// The entries of `dir` that are folders and not symbolic links, in listing order, with their last-write
// times; entries whose kind or time cannot be read are skipped. None when the folder cannot be opened.
std::optional<std::vector<ListedDir>> list_dir(const std::filesystem::path& dir);

// The bytes of every entry below `path`, descending into folders that are not links; a link counts its own
// size; a folder that cannot be listed counts 0.
std::uint64_t dir_size(const std::filesystem::path& path);

// Deletes the oldest folders of last-parked (by last-write time; equal times in listing order) until the
// whole is at most kLastParkedMaxBytes or none is left. Failures are ignored.
void prune_last_parked();

// How a folder is moved; a seam for tests (the production one is std::filesystem::rename).
using RenameDir = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
std::error_code rename_dir(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the run folder of a parked pick under last-parked (a copy when the move fails, e.g. across file
// systems), then prunes last-parked. A pick without a run folder changes nothing; a link or file in its place
// is deleted. A folder that can be neither moved nor copied is deleted (logged at warn). Every other failure
// is ignored.
void retain_parked_shots(std::string_view pick_id, const RenameDir& rename = rename_dir);

}  // namespace sorvin
