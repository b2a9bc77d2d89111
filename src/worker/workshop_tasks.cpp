#include "worker/workshop_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/storage.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "config/data_dir.hpp"
#include "kit_files/kit_files.hpp"
#include "logging/log.hpp"
#include "sidecar/engine_paths.hpp"
#include "sidecar/helper_script.hpp"
#include "state/app.hpp"
#include "worker/kit_folder.hpp"
#include "worker/reachability.hpp"  // kWorkerLogTarget
#include "worker/resume_sync.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// A private staging folder in the system's temporary folder, removed with its contents unless handed on.
// mkdtemp gives mode 0700 and a name no other user can guess, so nothing can be planted in it.
class Staging {
 public:
  static std::expected<Staging, std::string> make(std::string_view workshop_id, std::string_view suffix) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string id(workshop_id);
    for (char& c : id) {
      if (c == '\0' || c == '/' || c == '\\') c = '_';
    }
    std::string pattern = (tmp / ("sorvin-workshop-" + id + std::string(suffix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return Staging(fs::path(pattern));
  }
  Staging(Staging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // The re-add step removes the folder from here on.
  fs::path release() { return std::exchange(path_, {}); }

 private:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Writes a new file whole (the folder is fresh, so an existing entry there is refused rather than followed).
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The "error" member of a script's standard error when it is a string.
std::optional<std::string> error_member(std::string_view stderr_text) {
  auto parsed = parse_json(stderr_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HelperScriptRun script_run(const fs::path& interpreter, std::vector<std::string> args,
                           std::chrono::milliseconds deadline) {
  HelperScriptRun run;
  run.command = EngineLocations::from_process(data_dir()).python_command(interpreter.string());
  run.command.args = std::move(args);
  run.command.address_space_limit = kDocumentScriptAddressSpace;
  run.deadline = deadline;
  return run;
}

// The system's text for a run that never produced an exit code of its own.
std::string run_failure_text(const HelperScriptOutcome& outcome) {
  if (outcome.status == HelperScriptOutcome::Status::TimedOut) return "timed out";
  return outcome.start_error;
}

// The kit file's lower-cased extension; none without one or when it is not valid UTF-8.
std::optional<std::string> kit_file_format(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return lowercase_extension(ext);
}

void text_branch(App& app, const WorkshopTask& task, const fs::path& interpreter, const fs::path& script) {
  const std::string& id = task.workshop_id;
  const auto source = find_kit_file_by_sha256(task.rendition_sha256);
  if (!source) {
    log::warn(kWorkerLogTarget, "workshop {}: rendition not found on this device", id);
    report_workshop_failed(app, id, workshop_reason::kResumeMissing);
    return;
  }

  const HelperScriptOutcome outcome = run_helper_script(
      script_run(interpreter, {script.string(), source->string()}, app.timings.workshop_extract_deadline),
      app.clock);
  using Status = HelperScriptOutcome::Status;
  if (outcome.status == Status::StartFailed || outcome.status == Status::TimedOut) {
    log::warn(kWorkerLogTarget, "workshop {}: could not run the text extractor: {}", id,
              run_failure_text(outcome));
    // A document the extractor could not read in time would only run out the deadline again on every later
    // offer of the task: the backend hears of it as of any other unreadable document. An extractor that
    // cannot start is this computer's fault, not the document's, and is not reported.
    if (outcome.status == Status::TimedOut) report_workshop_failed(app, id, workshop_reason::kUnreadable);
    return;
  }
  if (outcome.status != Status::Succeeded) {
    const std::string code = extractor_error_code(outcome.err);
    log::warn(kWorkerLogTarget, "workshop {}: text extraction failed ({})", id, code);
    if (auto word = workshop_reason_for_extractor_error(code)) report_workshop_failed(app, id, *word);
    return;
  }

  // Output past the cap was dropped, so it cannot be a whole document.
  auto output = parse_json(outcome.out);
  if (!output || outcome.out_truncated) {
    log::warn(kWorkerLogTarget, "workshop {}: extractor returned malformed JSON", id);
    return;
  }
  const auto text = output->is_object() ? output->find("text") : output->end();
  if (!output->is_object() || text == output->end() || !text->is_string()) {
    log::warn(kWorkerLogTarget, "workshop {}: extractor returned no text field", id);
    return;
  }

  ResumeTextRequest request;
  request.workshop_id = id;
  request.sha256 = task.rendition_sha256;
  request.text = text->get<std::string>();  // cut to the character cap when written
  request.format = kit_file_format(*source);
  if (request.format == "docx") request.paragraphs = read_extractor_paragraphs(*output);

  const BackendClient client = copy_backend_client(*app.state);
  if (auto sent = post_resume_text(client, request); !sent) {
    log::warn(kWorkerLogTarget, "workshop {}: text upload refused ({})", id, sent.error().code());
    return;
  }
  log::info(kWorkerLogTarget, "workshop {}: source text uploaded", id);
}

// The in-place road. True when the document went to the re-add step; false (after the "not used" line)
// when the rendered download should follow.
bool apply_in_place(App& app, const BackendClient& client, std::string_view id,
                    const WorkshopFileResponse& reply, const fs::path& interpreter, const fs::path& script) {
  auto give_up = [&](std::string_view reason) {
    log::warn(kWorkerLogTarget,
              "workshop {}: in-place docx edit not used ({}); falling back to the rendered download", id,
              reason);
    return false;
  };
  if (!reply.source_sha256) return give_up("server did not provide source_sha256");
  const auto source = find_kit_file_by_sha256(*reply.source_sha256);
  if (!source) return give_up("docx source not found locally by sha256");

  auto folder = Staging::make(id, "-inplace");
  if (!folder) {
    log::warn(kWorkerLogTarget, "workshop {}: could not stage the in-place edit: {}", id, folder.error());
    return give_up("could not create a staging directory");
  }
  const std::string edits = dump_json(write_workshop_paragraphs(reply.result_paragraphs));
  const fs::path edits_path = folder->path() / "edits.json";
  if (auto written = write_new_file(edits_path, edits); !written) {
    log::warn(kWorkerLogTarget, "workshop {}: could not write the paragraph edits: {}", id, written.error());
    return give_up("could not write the paragraph edits");
  }

  const fs::path output = folder->path() / sanitize_resume_file_name(reply.name);
  HelperScriptRun run =
      script_run(interpreter, {script.string(), source->string(), output.string(), edits_path.string()},
                 app.timings.workshop_apply_deadline);
  // Exit 0 without the document would lose the edit: it counts as a failure and the download follows.
  run.expected_output = output;
  const HelperScriptOutcome outcome = run_helper_script(std::move(run), app.clock);
  using Status = HelperScriptOutcome::Status;
  if (outcome.status == Status::StartFailed || outcome.status == Status::TimedOut) {
    log::warn(kWorkerLogTarget, "workshop {}: could not run apply_docx.py: {}", id,
              run_failure_text(outcome));
    return give_up("could not run apply_docx.py");
  }
  if (outcome.status != Status::Succeeded) {
    log::warn(kWorkerLogTarget, "workshop {}: in-place docx edit failed ({})", id,
              apply_error_code(outcome.err));
    return give_up("apply_docx.py reported a failure");
  }
  log::info(kWorkerLogTarget, "workshop {}: applied {} paragraph edit(s) in place", id,
            reply.result_paragraphs.size());
  readd_workshop_rendition(reply.name, app, client, id, folder->release(), output);
  return true;
}

}  // namespace

std::string extractor_error_code(std::string_view stderr_text) {
  return error_member(stderr_text).value_or(std::string(codes::kExtractFailed));
}

std::string apply_error_code(std::string_view stderr_text) {
  return error_member(stderr_text).value_or(std::string(codes::kApplyFailed));
}

bool in_place_edit_wanted(const WorkshopFileResponse& reply) {
  return reply.source_format == "docx" && !reply.result_paragraphs.empty();
}

void run_workshop_task(App& app, const fs::path& interpreter, const fs::path& extract_text_script,
                       const fs::path& apply_docx_script, const WorkshopTask& task) {
  const std::string& workshop_id = task.workshop_id;
  try {
    if (task.kind == WorkshopTask::Kind::File) {
      fetch_workshop_file(app, workshop_id, interpreter, apply_docx_script);
    } else {
      text_branch(app, task, interpreter, extract_text_script);
    }
  } catch (const std::exception& e) {
    // Its starter frees the id after this returns, so the backend can hand the task out again.
    log::error(kWorkerLogTarget, "workshop {}: task stopped: {}", workshop_id, e.what());
  }
}

void fetch_workshop_file(App& app, std::string_view workshop_id, const fs::path& interpreter,
                         const fs::path& apply_docx_script) {
  const BackendClient client = copy_backend_client(*app.state);
  auto reply = post_workshop_file(client, workshop_id);
  if (!reply) {
    if (reply.error().code() == codes::kWorkshopState) return;
    log::warn(kWorkerLogTarget, "workshop {}: could not get the workshop file ({})", workshop_id,
              reply.error().code());
    return;
  }
  if (in_place_edit_wanted(*reply) &&
      apply_in_place(app, client, workshop_id, *reply, interpreter, apply_docx_script)) {
    return;
  }

  auto bytes = download_workshop_file(client, reply->download_url_docx);
  if (!bytes) {
    log::warn(kWorkerLogTarget, "workshop {}: could not download the rendered file: {}", workshop_id,
              bytes.error().message);
    return;
  }
  auto folder = Staging::make(workshop_id, "");
  if (!folder) {
    log::warn(kWorkerLogTarget, "workshop {}: could not stage the downloaded file: {}", workshop_id,
              folder.error());
    return;
  }
  const fs::path file = folder->path() / sanitize_resume_file_name(reply->name);
  if (auto written = write_new_file(file, *bytes); !written) {
    log::warn(kWorkerLogTarget, "workshop {}: could not write the downloaded file: {}", workshop_id,
              written.error());
    return;
  }
  readd_workshop_rendition(reply->name, app, client, workshop_id, folder->release(), file);
}

void report_workshop_failed(App& app, std::string_view workshop_id, std::string_view word) {
  const BackendClient client = copy_backend_client(*app.state);
  auto reply = post_workshop_failed(client, workshop_id, word);
  if (!reply) {
    log::warn(kWorkerLogTarget, "workshop {}: could not report failure ({}); will retry", workshop_id,
              reply.error().code());
    return;
  }
  if (reply->ignored) {
    log::info(kWorkerLogTarget, "workshop {}: failure report ignored (already past text_wanted)",
              workshop_id);
    return;
  }
  log::info(kWorkerLogTarget, "workshop {}: reported failed ({}), refunded={}", workshop_id, word,
            reply->refunded);
}

}  // namespace sorvin
