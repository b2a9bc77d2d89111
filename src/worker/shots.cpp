#include "worker/shots.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/path_id.hpp"
#include "config/data_dir.hpp"
#include "crashlog/log.hpp"
#include "worker/log_target.hpp"

namespace sorvin {

namespace fs = std::filesystem;

namespace {

// The size of an entry itself, never of what a link points to.
std::uint64_t own_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

fs::path shots_root() {
  return data_dir() / "shots";
}

fs::path last_parked_root() {
  return shots_root() / kLastParkedFolder;
}

std::optional<fs::path> shots_dir(std::string_view pick_id) {
  if (!is_plain_path_id(pick_id)) return std::nullopt;
  return shots_root() / std::string(pick_id);
}

std::expected<void, std::error_code> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    const fs::file_status st = fs::symlink_status(source, ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_symlink(st)) {
      fs::copy_symlink(source, target, ec);
    } else if (fs::is_directory(st)) {
      if (auto r = copy_dir_all(source, target); !r) return r;
    } else {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return std::unexpected(ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<std::vector<ListedDir>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<ListedDir> out;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec || !fs::is_directory(st)) continue;
    const auto when = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    out.push_back({it->path(), when});
  }
  return out;
}

std::uint64_t dir_size(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status st = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec) continue;
    const std::uint64_t size = fs::is_directory(st) ? dir_size(it->path()) : own_size(it->path());
    total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
  }
  return total;
}

void prune_last_parked() {
  const fs::path root = last_parked_root();
  auto listed = list_dir(root);
  if (!listed) return;
  std::stable_sort(listed->begin(), listed->end(),
                   [](const ListedDir& a, const ListedDir& b) { return a.last_write < b.last_write; });
  for (const ListedDir& oldest : *listed) {
    if (dir_size(root) <= kLastParkedMaxBytes) return;
    std::error_code ec;
    fs::remove_all(oldest.path, ec);
  }
}

std::error_code rename_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

void retain_parked_shots(std::string_view pick_id, const RenameDir& rename) {
  const auto src = shots_dir(pick_id);
  if (!src) {
    log::warn(kWorkerLogTarget, "not keeping the shots of a parked pick whose id is not a plain id");
    return;
  }
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(*src, ec);
  if (ec || !fs::exists(st)) return;
  if (!fs::is_directory(st)) {
    // The engine writes a folder here; a link or a file in its place is not kept, and a link is not followed.
    fs::remove(*src, ec);
    return;
  }

  const fs::path dst = last_parked_root() / src->filename();
  fs::create_directories(dst.parent_path(), ec);
  fs::remove_all(dst, ec);
  if (rename(*src, dst)) {
    if (!copy_dir_all(*src, dst)) {
      log::warn(kWorkerLogTarget, "could not retain parked shots for {}; discarding instead", pick_id);
      fs::remove_all(*src, ec);
      fs::remove_all(dst, ec);  // whatever part of the copy was made
      return;
    }
    fs::remove_all(*src, ec);
  }
  prune_last_parked();
}

}  // namespace sorvin
