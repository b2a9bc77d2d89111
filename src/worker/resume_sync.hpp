// The resume kit's roads: adding a file the person picked (placed in the kit folder, registered, uploaded),
// removing a resume from the account, re-adding a document the workshop edited, and the two transfer tasks
// that keep the kit folder and the account in step (one task per resume id at a time).
//
// Every function takes the state lock only for short steps; never across the dialog, a placement, a request,
// a transfer or a look into the kit folder. `spawn_resume_transfers` runs under the caller's lock (the pull
// loop's) with the folder's answers read before it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/picks.hpp"
#include "state/app_state.hpp"
#include "worker/kit_folder.hpp"

namespace sorvin {

class App;
class BackendClient;

struct AddResumeError {
  // TooLarge: over the size the account's storage takes, so it could never be synced.
  enum class Kind { UnsupportedFormat, TooLarge, CopyFailed, ServerRefused };
  Kind kind = Kind::CopyFailed;
  std::string code;  // ServerRefused only: the failed call's error code

  // "unsupported_format", "too_large", "copy_failed" or "server_refused:{code}".
  std::string text() const;
  friend bool operator==(const AddResumeError&, const AddResumeError&) = default;
};

// What the person reads after a failed add.
std::string add_resume_user_text(const AddResumeError& error);

// The add road from the file the person picked in the file dialog (none: nothing happens, nothing is
// pushed). Pushes the panel state at its end.
std::expected<void, AddResumeError> add_picked_resume(App& app,
                                                      const std::optional<std::filesystem::path>& picked);

// Retires the resume with the account and drops it from the kit list; the file stays in the kit folder.
// The failure is "the server refused to remove this résumé: {code}".
std::expected<void, std::string> remove_resume(App& app, std::string_view id);

// Places an edited document from a workshop task (always "docx"), removes its staging folder, registers it
// and starts its upload. Failures are logged.
void readd_workshop_rendition(std::string_view name, App& app, const BackendClient& client,
                              std::string_view workshop_id, const std::filesystem::path& staging_folder,
                              const std::filesystem::path& file);

void resume_upload_task(const std::string& id, const std::filesystem::path& path, const std::string& format,
                        App& app);
void resume_download_task(const ResumeRendition& entry, App& app);

// After a pull reply, under the caller's lock: drops retries whose entry left the kit, then starts the
// upload retries whose file is here and the downloads of entries whose file is not (unless the account has
// no bytes for that SHA-256), at most one task per resume id. Whether a file is here comes from `kit_files`,
// read before the lock was taken; the kit, the retries and the running transfers are the state's as it is
// now.
void spawn_resume_transfers(App& app, AppState& state, const KitFiles& kit_files);

}  // namespace sorvin
