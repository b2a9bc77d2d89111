/*
 * Pulls picks and resume tasks from the worker queue, acknowledges picks by id, and turns the JSON
 * replies into records. A reply is read from the outside in: PullResponse reads its picks and
 * tasks, and a pick reads its job and resume renditions through their own from_json. The readers
 * share one pattern, in which member reads gather in a Fields object and finish() decides whether
 * the record may be returned. Pull and acknowledgement use the same path, so their bodies tell
 * them apart.
 */
#include "api/picks.hpp"

#include "api/client.hpp"
#include "api/reply.hpp"

namespace sorvin {

using namespace records;

std::expected<PullJob, JsonError> PullJob::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "PullJob", {"company", "title", "url", "ats"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PullJob");
  PullJob out;
  out.company = f.str("company");
  out.title = f.str("title");
  out.url = f.str("url");
  out.ats = f.str("ats");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ResumeRendition, JsonError> ResumeRendition::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "ResumeRendition", {"id", "name", "version", "sha256", "format"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ResumeRendition");
  ResumeRendition out;
  out.id = f.str("id");
  out.name = f.str("name");
  out.version = f.i64("version");
  out.sha256 = f.str("sha256");
  // Only `format` has a default among these members: an entry without it still reads, with an
  // empty text.
  out.format = def_str(f, "format", "");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<PullPick, JsonError> PullPick::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "PullPick",
                           {"pick_id", "job", "approved_texts", "link_bank", "identity", "bank_by_key",
                            "record_version", "resume_renditions", "auto_mode", "mode"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PullPick");
  PullPick out;
  out.pick_id = f.str("pick_id");
  // If the job can't be read, out.job keeps its empty default for the moment; the record is not
  // handed out until finish() has been checked.
  if (auto job = req_record<PullJob>(f, "job")) out.job = std::move(*job);
  out.approved_texts = def_text_list(f, "approved_texts");
  out.link_bank = def_text_list(f, "link_bank");
  out.identity = def_text_map_sorted(f, "identity");
  out.bank_by_key = def_text_map_ordered(f, "bank_by_key");
  out.record_version = def_i64(f, "record_version", 0);
  out.resume_renditions = def_record_list<ResumeRendition>(f, "resume_renditions");
  out.auto_mode = def_bool(f, "auto_mode", false);
  out.mode = def_str(f, "mode", kPickModeFill);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// `kind` is read first because it decides which other members are asked for. A file task does not
// read rendition_sha256, which then stays empty.
std::expected<WorkshopTask, JsonError> WorkshopTask::from_json(const Json& value) {
  // A tagged object: no array form (the tag has no place in one).
  Fields f(value, "WorkshopTask");
  const std::string kind = f.str("kind");
  WorkshopTask out;
  // Skipped when `kind` itself could not be read: the empty text left in its place would otherwise
  // be reported as an unknown task kind.
  if (f.ok()) {
    if (kind == "workshop_text") {
      out.kind = Kind::Text;
      out.workshop_id = f.str("workshop_id");
      out.rendition_sha256 = f.str("rendition_sha256");
    } else if (kind == "workshop_file") {
      out.kind = Kind::File;
      out.workshop_id = f.str("workshop_id");
    } else {
      // An unknown kind is recorded as a failure, so `out`, which still has the default
      // Kind::Text, is not returned as if it were a text task.
      f.fail("kind", "is not a known task kind");
    }
  }
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<PullResponse, JsonError> PullResponse::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "PullResponse", {"picks", "tasks", "lockbox_pending", "server_now"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "PullResponse");
  PullResponse out;
  out.picks = def_record_list<PullPick>(f, "picks");
  out.tasks = def_record_list<WorkshopTask>(f, "tasks");
  out.lockbox_pending = def_u32(f, "lockbox_pending", 0);
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

JsonParseRules PullResponse::json_rules() {
  JsonParseRules rules;
  for (const char* picks : {"/picks/*", "/0/*"}) {
    for (auto& p : pull_pick_map_paths(picks)) rules.map_paths.push_back(std::move(p));
  }
  return rules;
}

std::expected<AckResponse, JsonError> AckResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "AckResponse", {"acked", "unknown", "server_now"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "AckResponse");
  AckResponse out;
  // Both lists default to empty, so a reply with just server_now is a valid one that names no pick
  // as acked or unknown.
  out.acked = def_text_list(f, "acked");
  out.unknown = def_text_list(f, "unknown");
  out.server_now = f.str("server_now");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// There are three outcomes to tell apart: an error for a malformed pick, a success holding nothing
// for null, and a success holding the pick. Callers must test the outer result before the inner
// optional.
std::expected<std::optional<PullPick>, JsonError> read_pull_item(const Json& value) {
  if (value.is_null()) return std::optional<PullPick>();
  auto pick = PullPick::from_json(value);
  if (!pick) return std::unexpected(pick.error());
  return std::optional<PullPick>(std::move(*pick));
}

Json pull_request_json(std::uint32_t max_wait_seconds, std::uint32_t capacity) {
  Json body = Json::object();
  body["max_wait_seconds"] = max_wait_seconds;
  body["capacity"] = capacity;
  return body;
}

Json ack_request_json(const std::vector<std::string>& pick_ids) {
  Json body = Json::object();
  // The action member marks this body as an acknowledgement; the pull body sent to the same path
  // has none. An empty id list is written as [] and not left out.
  body["action"] = "ack";
  body["pick_ids"] = pick_ids;
  return body;
}

std::expected<PullResponse, ApiError> post_pull(const BackendClient& client, std::uint32_t max_wait_seconds,
                                                std::uint32_t capacity) {
  return send_once<PullResponse>(client, "worker-queue", pull_request_json(max_wait_seconds, capacity), true);
}

std::expected<AckResponse, ApiError> post_ack(const BackendClient& client,
                                              const std::vector<std::string>& pick_ids) {
  // The body is built once, before the retrying send, so the list of ids is fixed for the whole
  // call.
  return send_with_retry<AckResponse>(client, "worker-queue", ack_request_json(pick_ids), true);
}

}  // namespace sorvin
