/*
 * Keeps, sizes and trims the screenshot folders on disk. The main path is retain_parked_shots: it
 * turns the id into a folder, checks what really lies there, clears the place it will take, moves
 * or copies it, and prunes last so that the new folder counts towards the limit. Both the move and
 * the copy end with files only their owner can use. The walks share one rule, to ask for the kind
 * of the entry itself before going into it.
 */
#include "worker/shots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/file_io.hpp"
#include "common/path_id.hpp"
#include "config/data_dir.hpp"
#include "crashlog/file_logger.hpp"  // UniqueFd
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"

namespace sorvin {

namespace fs = std::filesystem;

namespace {

// The size of an entry itself, never of what a link points to.
std::uint64_t own_size(const fs::path& path) {
  struct stat st {};
  // An entry that is gone or can't be examined counts as 0, so one such file doesn't spoil a
  // total.
  if (::lstat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code os_error(const IoError& error) {
  // An error_code of 0 means success, so an IoError without a system code is turned into EIO;
  // otherwise the caller would take the failure for a finished copy.
  return std::error_code(error.code != 0 ? error.code : EIO, std::system_category());
}

// Copies a file's contents into `target` (replacing what is there), which ends up private to its user: what
// the worker keeps of a run is the person's, whatever mode the engine gave its own file.
std::expected<void, IoError> copy_private_file(const fs::path& source, const fs::path& target) {
  // O_NONBLOCK matters when the entry is a named pipe: a plain open for reading would wait until
  // someone writes to it. Regular files read as usual.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return std::unexpected(IoError{errno, "could not read " + source.string()});
  // With O_NOFOLLOW a link at the target's place makes the open fail, so nothing is written
  // through it to a file elsewhere.
  auto opened = open_private_file(target, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd out(*opened);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(IoError{errno, "could not read " + source.string()});
    if (got == 0) break;
    // write may take fewer bytes than it was given. If 65536 were read and 40000 written, the next
    // round sends the remaining 25536 from buf + 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buf + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::unexpected(IoError{errno, "could not write " + target.string()});
      done += put;
    }
  }
  // Some file systems report a failed write only at close, so the result is checked here.
  // release() gives up the descriptor first, so that UniqueFd doesn't close it a second time.
  if (::close(out.release()) != 0) {
    return std::unexpected(IoError{errno, "could not write " + target.string()});
  }
  return {};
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
  // Recursion comes through here for each folder, so nested ones are made private too. What was
  // copied before an error stays in `to`; clearing it is the caller's task.
  if (auto made = make_private_folder(to); !made) return std::unexpected(os_error(made.error()));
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
    } else if (auto copied = copy_private_file(source, target); !copied) {
      ec = os_error(copied.error());
    }
    if (ec) return std::unexpected(ec);
  }
  // A failed increment turns the iterator into the end one and so leaves the loop with `ec` set.
  // Without this test a folder read only in part would pass as copied.
  if (ec) return std::unexpected(ec);
  return {};
}

std::optional<std::vector<ListedDir>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<ListedDir> out;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`, which the loop condition reads: an entry that can't be examined is
    // skipped and doesn't end the listing.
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
    // Stops at the largest value and doesn't wrap. A wrapped sum would look small, and
    // prune_last_parked would take the folder to be within its limit.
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
    // Measured again before each deletion, as a removal may fail or free only a part. With folders
    // of 6, 4 and 3 MiB, oldest first, the 13 MiB lose the first, and the remaining 7 end the
    // loop.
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
  (void)make_private_folder(dst.parent_path());
  // A folder kept earlier for the same pick has to go first: a rename onto a folder with entries
  // fails, and a copy would mix the shots of two runs.
  fs::remove_all(dst, ec);
  // An error_code is true when it holds an error, so this branch is the move that worked.
  if (!rename(*src, dst)) {
    // Moved in with the modes the engine gave its files; kept here, they are the person's alone.
    narrow_to_owner(dst, true);
  } else {
    if (!copy_dir_all(*src, dst)) {
      log::warn(kWorkerLogTarget, "could not retain parked shots for {}; discarding instead", pick_id);
      fs::remove_all(*src, ec);
      fs::remove_all(dst, ec);  // whatever part of the copy was made
      return;
    }
    // Reached only after a complete copy, so the shots exist in one place before they are deleted
    // in the other.
    fs::remove_all(*src, ec);
  }
  prune_last_parked();
}

}  // namespace sorvin
