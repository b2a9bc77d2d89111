/*
 * Keeps the résumé list and the files behind it in step with the backend: a file is copied into
 * the local kit folder, registered with the backend, put in `resume_kit`, and its bytes then go up
 * in a spawned task. In the other direction, `spawn_resume_transfers` compares the list with the
 * files present and starts what is missing or still owed. Uploads and downloads share
 * `transfers_in_flight`, which admits one transfer per id and must be cleared by the task when it
 * ends. Requests and file work run without the shared-state lock; list changes and the start of a
 * transfer happen under it.
 */
#include "worker/resume_sync.hpp"

#include <algorithm>
#include <cerrno>

#include "api/client.hpp"
#include "api/resumes.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "hold_cache/held_picks.hpp"  // save_resume_kit
#include "kit_files/kit_files.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/fill_run.hpp"
#include "worker/kit_folder.hpp"
#include "worker/needs_you.hpp"
#include "worker/reachability.hpp"  // kWorkerLogTarget

namespace sorvin {
namespace {

// Goes into `resume_kit_error` even though the add itself succeeded: the entry stays in the list
// and only its bytes are still owed.
constexpr std::string_view kUploadFailedNote = "Saved here. Could not save to your account yet, will retry.";

// Removes entries of the same id, appends, keeps the list sorted by version (highest first, stable), saves.
void insert_kit_entry(AppState& state, ResumeRendition entry) {
  auto& kit = state.resume_kit;
  // Erasing first means a backend reply that repeats a known id replaces its entry instead of
  // doubling it. As the sort is stable, a new entry lands after those of equal version: adding a
  // version 2 to 3, 2, 1 gives 3, 2, new 2, 1.
  std::erase_if(kit, [&](const ResumeRendition& r) { return r.id == entry.id; });
  kit.push_back(std::move(entry));
  std::stable_sort(kit.begin(), kit.end(),
                   [](const ResumeRendition& a, const ResumeRendition& b) { return a.version > b.version; });
  save_resume_kit(kit);
}

// The hash and version are the backend's, not those of the local copy; `spawn_resume_transfers`
// later looks for the file by this `sha256`.
ResumeRendition kit_entry_of(const ResumeAddResponse& reply) {
  ResumeRendition entry;
  entry.id = reply.id;
  entry.name = reply.name;
  entry.version = reply.version;
  entry.sha256 = reply.sha256;
  entry.format = reply.format;
  return entry;
}

// Starts one upload of `id` unless a transfer of it runs: the id goes into the running transfers in the same
// lock hold (the caller's), and out again when no task could be started, so it never stays marked for
// nothing.
void start_upload(App& app, AppState& state, const std::string& id, std::filesystem::path path,
                  std::string format) {
  // A running download of the same id also blocks the upload, since both kinds use this one set.
  if (!state.transfers_in_flight.insert(id).second) return;
  // The task outlives this call, so everything but `app` is captured by value; `app` must outlive
  // the task.
  const bool started =
      app.spawner.spawn("resume-upload", [&app, id, path = std::move(path), format = std::move(format)](
                                             std::stop_token) { resume_upload_task(id, path, format, app); });
  if (!started) state.transfers_in_flight.erase(id);
}

// The download counterpart of `start_upload`, with the same rule: the caller holds the lock, and
// the mark is taken back if no task starts.
void start_download(App& app, AppState& state, ResumeRendition entry) {
  // Copied before `entry` is moved into the task, because the id is still needed if the spawn
  // fails.
  const std::string id = entry.id;
  if (!state.transfers_in_flight.insert(id).second) return;
  const bool started = app.spawner.spawn(
      "resume-download",
      [&app, entry = std::move(entry)](std::stop_token) { resume_download_task(entry, app); });
  if (!started) state.transfers_in_flight.erase(id);
}

// The extension after the last full stop of a name, unless that full stop starts the name.
std::optional<std::string> format_of(const std::string& name) {
  // "cv.final.pdf" gives "pdf"; ".pdf" and "cv" give none, as does an extension other than the
  // three accepted ones.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  auto lowered = lowercase_extension(std::string_view(name).substr(dot + 1));
  if (!lowered || (*lowered != "pdf" && *lowered != "docx" && *lowered != "txt")) return std::nullopt;
  return lowered;
}

// The steps of an add, in an order where each failure returns before `resume_kit` is touched. The
// busy flag set here is not cleared here: `add_picked_resume` does that for every outcome.
std::expected<void, AddResumeError> add_road(App& app, const std::filesystem::path& picked) {
  std::string name = picked.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "Resume";
  const auto format = format_of(name);
  if (!format) return std::unexpected(AddResumeError{AddResumeError::Kind::UnsupportedFormat, {}});

  app.state->lock()->resume_kit_busy = true;
  auto placed = copy_into_resume_kit(picked);
  if (!placed) {
    // The copy step reports an oversized file as EFBIG; other errors count as a plain copy
    // failure.
    const bool too_large = placed.error().code == EFBIG;
    return std::unexpected(
        AddResumeError{too_large ? AddResumeError::Kind::TooLarge : AddResumeError::Kind::CopyFailed, {}});
  }
  const BackendClient client = copy_backend_client(*app.state);
  ResumeAddRequest request{name, *format, placed->sha256, placed->size, uuid_v4()};
  auto reply = post_resume_add(client, request);
  if (!reply) {
    return std::unexpected(
        AddResumeError{AddResumeError::Kind::ServerRefused, std::string(reply.error().code())});
  }
  {
    // The entry and the upload's mark appear in one lock hold, so a transfer pass cannot see the
    // new entry without its running upload. The block ends before `requeue_resume_parks`, which is
    // called without the lock.
    auto state = app.state->lock();
    insert_kit_entry(*state, kit_entry_of(*reply));
    log::info(kWorkerLogTarget, "resume added: {}, {} bytes, replayed={}", *format, placed->size,
              reply->replayed);
    reset_resume_breaker(*state);
    start_upload(app, *state, reply->id, placed->path, *format);
  }
  requeue_resume_parks(app);
  return {};
}

}  // namespace

std::string AddResumeError::text() const {
  switch (kind) {
    case Kind::UnsupportedFormat:
      return "unsupported_format";
    case Kind::TooLarge:
      return "too_large";
    case Kind::CopyFailed:
      return "copy_failed";
    case Kind::ServerRefused:
      return "server_refused:" + code;
  }
  // Reached only if `kind` holds a value outside the enumerators; the switch has no default.
  return "copy_failed";
}

// A failed copy and a refusal read the same to the person; the refusal's code appears only in
// `text()`. The 64 MB is fixed wording, so a changed limit needs it changed too.
std::string add_resume_user_text(const AddResumeError& error) {
  switch (error.kind) {
    case AddResumeError::Kind::UnsupportedFormat:
      return "That file type isn't supported (pdf, docx, txt).";
    case AddResumeError::Kind::TooLarge:
      return "That file is too large (the limit is 64 MB).";
    case AddResumeError::Kind::CopyFailed:
    case AddResumeError::Kind::ServerRefused:
      break;
  }
  return "Couldn't add the resume. Try again.";
}

std::expected<void, AddResumeError> add_picked_resume(App& app,
                                                      const std::optional<std::filesystem::path>& picked) {
  // Nothing picked counts as success and leaves the busy flag and an earlier error message as they
  // were.
  if (!picked || picked->empty()) return {};
  auto outcome = add_road(app, *picked);
  {
    // Busy and error change together, so no reader sees the add finished without its result;
    // success clears an older error. The lock is released before `push_state`.
    auto state = app.state->lock();
    state->resume_kit_busy = false;
    state->resume_kit_error =
        outcome ? std::nullopt : std::optional<std::string>(add_resume_user_text(outcome.error()));
  }
  push_state(app);
  return outcome;
}

std::expected<void, std::string> remove_resume(App& app, std::string_view id) {
  app.state->lock()->resume_kit_busy = true;
  const BackendClient client = copy_backend_client(*app.state);
  // The backend is asked first and the entry leaves the list only once it agreed, so a refusal
  // keeps the list unchanged. A pending upload of the removed id is dropped by the next
  // `spawn_resume_transfers`.
  auto retired = post_resume_retire(client, id);
  {
    auto state = app.state->lock();
    state->resume_kit_busy = false;
    if (retired) {
      std::erase_if(state->resume_kit, [&](const ResumeRendition& r) { return r.id == id; });
      save_resume_kit(state->resume_kit);
      state->resume_kit_error.reset();
    } else {
      state->resume_kit_error = "Couldn't remove the resume. Try again.";
    }
  }
  push_state(app);
  if (!retired) {
    return std::unexpected(
        fmt::format("the server refused to remove this résumé: {}", retired.error().code()));
  }
  return {};
}

// Follows the add path for a rendered docx, but without the busy flag or an error for the person:
// failures are only logged.
void readd_workshop_rendition(std::string_view name, App& app, const BackendClient& client,
                              std::string_view workshop_id, const std::filesystem::path& staging_folder,
                              const std::filesystem::path& file) {
  auto placed = copy_into_resume_kit(file);
  // The staging folder goes only after the copy was tried, and goes even when the copy failed. An
  // error while deleting it does not stop the add.
  std::error_code ignored;
  std::filesystem::remove_all(staging_folder, ignored);
  if (!placed) {
    log::warn(kWorkerLogTarget, "workshop {}: {}", workshop_id,
              fmt::format("could not place the file: {}", placed.error().message));
    return;
  }
  ResumeAddRequest request{std::string(name), "docx", placed->sha256, placed->size, uuid_v4()};
  auto reply = post_resume_add(client, request);
  if (!reply) {
    log::warn(kWorkerLogTarget, "workshop {}: could not re-add the rendered file ({})", workshop_id,
              reply.error().code());
    return;
  }
  auto state = app.state->lock();
  insert_kit_entry(*state, kit_entry_of(*reply));
  log::info(kWorkerLogTarget, "workshop {}: rendition re-added and linked", workshop_id);
  start_upload(app, *state, reply->id, placed->path, "docx");
}

void resume_upload_task(const std::string& id, const std::filesystem::path& path, const std::string& format,
                        App& app) {
  const BackendClient client = copy_backend_client(*app.state);
  auto uploaded = upload_resume_file(client, id, path, format);
  auto state = app.state->lock();
  // The mark is cleared in the same lock hold that records the result, so a transfer pass never
  // finds a failed upload neither running nor pending.
  state->transfers_in_flight.erase(id);
  if (uploaded) {
    state->pending_uploads.erase(id);
    return;
  }
  log::warn(kWorkerLogTarget, "resume {}: could not save it to your Sorvin account ({}); will retry", id,
            uploaded.error());
  // This is what brings the retry: `spawn_resume_transfers` starts uploads from this set, and the
  // id leaves it on success or when its entry is gone.
  state->pending_uploads.insert(id);
  state->resume_kit_error = std::string(kUploadFailedNote);
  raise_notice(state->notices, app.clock.utc_now(), NoticeKind::resume_sync_failed, NoticeSeverity::info,
               "Résumé didn't sync",
               "We couldn't save your résumé changes to the cloud. It'll try again on its own.", std::nullopt,
               std::nullopt);
}

void resume_download_task(const ResumeRendition& entry, App& app) {
  // The pull chose this download from a look at the folder taken before its lock; a file placed since then
  // (by another transfer that has ended meanwhile) is not fetched again.
  if (find_kit_file_by_sha256(entry.sha256)) {
    // An early return must clear the mark too, or later transfers of this id would be blocked.
    app.state->lock()->transfers_in_flight.erase(entry.id);
    return;
  }
  const BackendClient client = copy_backend_client(*app.state);
  const ResumeDownloadOutcome outcome = download_resume_file(client, entry);
  {
    auto state = app.state->lock();
    state->transfers_in_flight.erase(entry.id);
    switch (outcome.kind) {
      case ResumeDownloadOutcome::Kind::no_bytes:
        // Remembers the hash along with the id, so the download is skipped only while the entry
        // keeps that hash; a new hash for the same id is fetched again.
        state->no_bytes_resumes.insert_or_assign(entry.id, entry.sha256);
        return;
      case ResumeDownloadOutcome::Kind::failed:
        // Nothing needs recording for the retry: the file is still absent, so the next transfer
        // pass picks the entry again.
        log::warn(kWorkerLogTarget, "resume {}: could not sync from your Sorvin account ({}); will retry",
                  entry.id, outcome.error);
        return;
      case ResumeDownloadOutcome::Kind::synced:
        log::info(kWorkerLogTarget, "resume {}: synced from your Sorvin account", entry.id);
        state->no_bytes_resumes.erase(entry.id);
        break;
    }
  }
  // Reached only after a synced file, with the lock already released; the other outcomes brought
  // no file and return earlier.
  requeue_resume_parks(app);
}

// The caller holds the lock. `kit_files` maps a hash to a path and may be older than the state, so
// a chosen download checks the folder again when it runs.
void spawn_resume_transfers(App& app, AppState& state, const KitFiles& kit_files) {
  struct Upload {
    std::string id;
    std::filesystem::path path;
    std::string format;
  };
  std::vector<Upload> uploads;
  std::vector<ResumeRendition> downloads;
  auto entry_of = [&](const std::string& id) -> const ResumeRendition* {
    for (const ResumeRendition& r : state.resume_kit) {
      if (r.id == id) return &r;
    }
    return nullptr;
  };
  for (const std::string& id : state.pending_uploads) {
    const ResumeRendition* entry = entry_of(id);
    if (entry == nullptr) continue;
    // A pending upload whose file is not in the folder stays pending, while its entry becomes a
    // candidate for download below.
    if (auto it = kit_files.find(entry->sha256); it != kit_files.end()) {
      uploads.push_back({id, it->second, entry->format});
    }
  }
  for (const ResumeRendition& entry : state.resume_kit) {
    if (kit_files.contains(entry.sha256)) continue;
    if (auto it = state.no_bytes_resumes.find(entry.id);
        it != state.no_bytes_resumes.end() && it->second == entry.sha256) {
      continue;
    }
    downloads.push_back(entry);
  }
  // Ids whose entry is gone are dropped here, not in the loop above, where erasing from the set
  // being walked would invalidate the iteration. Ids being uploaded stay until the upload
  // succeeds.
  std::erase_if(state.pending_uploads, [&](const std::string& id) { return entry_of(id) == nullptr; });
  for (Upload& u : uploads) start_upload(app, state, u.id, std::move(u.path), std::move(u.format));
  for (ResumeRendition& d : downloads) start_download(app, state, std::move(d));
}

}  // namespace sorvin
