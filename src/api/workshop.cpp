/*
 * Builds the three resume workshop requests, sends them through send_with_retry and reads their
 * replies into records. Each body gets its idempotency key before sending starts, so repeats
 * within one call share it. Text and file requests draw a new key per call, whereas a failure
 * report computes its key from its contents. Paragraph lists from a reply and from the extractor
 * pass through the same strict reader; a bad list fails the reply but merely counts as absent for
 * the extractor.
 */
#include "api/workshop.hpp"

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "common/uuid.hpp"

namespace sorvin {

using namespace records;

namespace {

constexpr std::string_view kTextPath = "worker-register/resume/text";
constexpr std::string_view kFilePath = "worker-register/resume/workshop-file";
constexpr std::string_view kFailedPath = "worker-register/resume/workshop-failed";

// The RFC 4122 ISO OID namespace.
constexpr UuidBytes kUuidNamespaceOid = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                         0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::expected<WorkshopParagraph, JsonError> WorkshopParagraph::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WorkshopParagraph", {"i", "text"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WorkshopParagraph");
  WorkshopParagraph out;
  out.i = f.u64("i");
  out.text = f.str("text");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// Starts from an array, so an empty list is written as [] and not as null. The rows keep the order
// of the vector; `i` is written as it stands and is not renumbered.
Json write_workshop_paragraphs(const std::vector<WorkshopParagraph>& paragraphs) {
  Json out = Json::array();
  for (const auto& p : paragraphs) {
    Json row = Json::object();
    row["i"] = p.i;
    row["text"] = p.text;
    out.push_back(std::move(row));
  }
  return out;
}

// The name given here is the label for the reader's errors, also when the list came from the
// extractor, where the error is dropped.
std::expected<std::vector<WorkshopParagraph>, JsonError> read_workshop_paragraphs(const Json& list) {
  return read_record_array<WorkshopParagraph>(list, "result_paragraphs");
}

// An empty list is a valid answer and differs from nullopt: resume_text_request_json then writes
// "paragraphs" as [], while nullopt leaves the member out.
std::optional<std::vector<WorkshopParagraph>> read_extractor_paragraphs(const Json& output) {
  if (!output.is_object()) return std::nullopt;
  const auto it = output.find("paragraphs");
  if (it == output.end() || it->is_null()) return std::nullopt;
  auto list = read_workshop_paragraphs(*it);
  if (!list) return std::nullopt;
  return std::move(*list);
}

Json resume_text_request_json(const ResumeTextRequest& request, std::string_view idempotency_key) {
  Json out = Json::object();
  out["workshop_id"] = request.workshop_id;
  out["sha256"] = request.sha256;
  // Only the text is cut: from 40,001 characters the last one is dropped, while sha256 and the
  // paragraphs are sent in full. The hash therefore cannot be checked against the text in this
  // request.
  out["text"] = truncate_chars(request.text, kMaxResumeTextChars);
  // An absent option leaves its member out of the object; it is not written as null.
  if (request.paragraphs) out["paragraphs"] = write_workshop_paragraphs(*request.paragraphs);
  if (request.format) out["format"] = *request.format;
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

std::expected<WorkshopFileResponse, JsonError> WorkshopFileResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WorkshopFileResponse",
                           {"download_url_docx", "download_url_pdf", "name", "version_hint",
                            "result_paragraphs", "source_format", "source_sha256"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WorkshopFileResponse");
  WorkshopFileResponse out;
  out.download_url_docx = f.str("download_url_docx");
  // This link has a default, so a reply without it still reads, whereas the docx link above is
  // read without one.
  out.download_url_pdf = def_str(f, "download_url_pdf", "");
  out.name = f.str("name");
  out.version_hint = f.opt_i64("version_hint");
  // Without this member the vector keeps its initial state, so a reply lacking the list and one
  // with an empty list look the same to the caller.
  if (f.has("result_paragraphs")) {
    const Json& list = f.any("result_paragraphs");
    if (auto rows = read_workshop_paragraphs(list)) {
      out.result_paragraphs = std::move(*rows);
    } else {
      // The list is read outside the field readers, so its error has to be handed to `f` for
      // finish() to reject the record. Without this line a bad list would pass as an empty one.
      f.fail("result_paragraphs", rows.error().message);
    }
  }
  out.source_format = f.opt_str("source_format");
  out.source_sha256 = f.opt_str("source_sha256");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<WorkshopFailedResponse, JsonError> WorkshopFailedResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WorkshopFailedResponse", {"ok", "ignored", "refunded"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WorkshopFailedResponse");
  WorkshopFailedResponse out;
  // Each flag defaults to false, so the reply {} reads as a valid record. A false `ok` can
  // therefore mean that the backend said no or that it said nothing.
  out.ok = def_bool(f, "ok", false);
  out.ignored = def_bool(f, "ignored", false);
  out.refunded = def_bool(f, "refunded", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// Two extractor codes, kExtractFailed and kEmptyText, share one reason and so one report key for a
// given workshop. The returned view points at a constant and stays valid after `code` is gone.
std::optional<std::string_view> workshop_reason_for_extractor_error(std::string_view code) {
  if (code == codes::kFileNotFound) return workshop_reason::kResumeMissing;
  if (code == codes::kExtractFailed || code == codes::kEmptyText) return workshop_reason::kUnreadable;
  if (code == codes::kTooShort) return workshop_reason::kTooShort;
  if (code == codes::kUnsupportedFormat) return workshop_reason::kUnsupportedFormat;
  return std::nullopt;
}

// Workshop "w1" with reason "too_short" gives the name
// "sorvin.worker.e114.workshop_failed:w1:too_short". The same pair yields the same key after a
// restart, and another reason yields another key. Changing the prefix or a separator would change
// every key, so a failure already reported would look new to the backend.
std::string workshop_failed_key(std::string_view workshop_id, std::string_view reason) {
  std::string name = "sorvin.worker.e114.workshop_failed:";
  name += workshop_id;
  name += ':';
  name += reason;
  return uuid_v5(kUuidNamespaceOid, name);
}

std::expected<void, ApiError> post_resume_text(const BackendClient& client,
                                               const ResumeTextRequest& request) {
  const RequestBody body = resume_text_request_json(request, new_idempotency_key());
  // The reply is read as plain Json and then dropped; only success or the error reaches the
  // caller.
  auto r = send_with_retry<Json>(client, kTextPath, body, true);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<WorkshopFileResponse, ApiError> post_workshop_file(const BackendClient& client,
                                                                 std::string_view workshop_id) {
  Json body = Json::object();
  body["workshop_id"] = std::string(workshop_id);
  // A second call for the same workshop carries a different key and so counts as a request of its
  // own.
  body["idempotency_key"] = new_idempotency_key();
  return send_with_retry<WorkshopFileResponse>(client, kFilePath, body, true);
}

std::expected<WorkshopFailedResponse, ApiError> post_workshop_failed(const BackendClient& client,
                                                                     std::string_view workshop_id,
                                                                     std::string_view reason) {
  Json body = Json::object();
  body["workshop_id"] = std::string(workshop_id);
  body["error_code"] = std::string(reason);
  // The key comes from the same two values as the members above, and nothing else in the body
  // varies, so equal arguments give an equal body.
  body["idempotency_key"] = workshop_failed_key(workshop_id, reason);
  return send_with_retry<WorkshopFailedResponse>(client, kFailedPath, body, true);
}

}  // namespace sorvin
