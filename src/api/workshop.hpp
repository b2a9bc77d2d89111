// The resume workshop ("worker-register/resume/text", ".../workshop-file", ".../workshop-failed"): uploading
// the text extracted from a resume, fetching the description of an edited file, and reporting that a text
// task could not be done. The failure report's key is name-based, so every report of the same failure is
// the same request to the backend, across attempts and restarts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "common/json.hpp"

namespace sorvin {

class BackendClient;

// The most characters (not bytes) of extracted text sent.
inline constexpr std::size_t kMaxResumeTextChars = 40000;

struct WorkshopParagraph {
  std::uint64_t i = 0;
  std::string text;

  static std::expected<WorkshopParagraph, JsonError> from_json(const Json& value);
  friend bool operator==(const WorkshopParagraph&, const WorkshopParagraph&) = default;
};

// A compact array of {"i","text"} objects (also the whole content of the document edit's edits.json).
Json write_workshop_paragraphs(const std::vector<WorkshopParagraph>& paragraphs);
// Strict: an array of paragraph objects (or two-element arrays); one bad element fails the whole list.
std::expected<std::vector<WorkshopParagraph>, JsonError> read_workshop_paragraphs(const Json& list);
// Lenient, for the extractor's output: its `paragraphs` member, or nullopt when it is missing, null or
// anything in it does not fit.
std::optional<std::vector<WorkshopParagraph>> read_extractor_paragraphs(const Json& output);

struct ResumeTextRequest {
  std::string workshop_id;
  std::string sha256;                                        // the task's rendition_sha256, as received
  std::string text;                                          // cut to kMaxResumeTextChars when written
  std::optional<std::vector<WorkshopParagraph>> paragraphs;  // docx with a readable list only
  std::optional<std::string> format;                         // the kit file's lower-cased extension
};
Json resume_text_request_json(const ResumeTextRequest& request, std::string_view idempotency_key);

struct WorkshopFileResponse {
  std::string download_url_docx;
  std::string download_url_pdf;
  std::string name;
  std::optional<std::int64_t> version_hint;
  std::vector<WorkshopParagraph> result_paragraphs;
  std::optional<std::string> source_format;
  std::optional<std::string> source_sha256;

  static std::expected<WorkshopFileResponse, JsonError> from_json(const Json& value);
};

struct WorkshopFailedResponse {
  bool ok = false;
  bool ignored = false;
  bool refunded = false;

  static std::expected<WorkshopFailedResponse, JsonError> from_json(const Json& value);
};

// Reason words of a failure report.
namespace workshop_reason {
inline constexpr std::string_view kResumeMissing = "resume_missing";
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kTooShort = "too_short";
inline constexpr std::string_view kUnsupportedFormat = "unsupported_format";
}  // namespace workshop_reason

// The reason word for the text extractor's failure code, or nullopt when that failure is not reported.
std::optional<std::string_view> workshop_reason_for_extractor_error(std::string_view code);

// UUID v5 (ISO OID namespace) of "sorvin.worker.e114.workshop_failed:{workshop_id}:{reason}".
std::string workshop_failed_key(std::string_view workshop_id, std::string_view reason);

std::expected<void, ApiError> post_resume_text(const BackendClient& client, const ResumeTextRequest& request);
// "E_WORKSHOP_STATE": the workshop has no file to give any more.
std::expected<WorkshopFileResponse, ApiError> post_workshop_file(const BackendClient& client,
                                                                 std::string_view workshop_id);
std::expected<WorkshopFailedResponse, ApiError> post_workshop_failed(const BackendClient& client,
                                                                     std::string_view workshop_id,
                                                                     std::string_view reason);

}  // namespace sorvin
