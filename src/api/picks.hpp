// The picks the backend hands this worker: the long-poll pull and its acknowledgement ("worker-queue"), and
// the records they carry. `PullPick` and `ResumeRendition` are also what held_picks.json and resumes.json
// hold, so their readers are shared with those files.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/record_read.hpp"
#include "common/json.hpp"

namespace sorvin {

class ApiError;
class BackendClient;

// The posting a pick is for.
struct PullJob {
  std::string company;
  std::string title;
  std::string url;
  std::string ats;

  static std::expected<PullJob, JsonError> from_json(const Json& value);
  friend bool operator==(const PullJob&, const PullJob&) = default;
};

// One resume of the account. Five members are read; `on_this_device` and `sync_state` are written only (the
// panel's view of the entry) and read back as false and "".
struct ResumeRendition {
  std::string id;
  std::string name;
  std::int64_t version = 0;
  std::string sha256;
  std::string format;
  bool on_this_device = false;
  std::string sync_state;

  static std::expected<ResumeRendition, JsonError> from_json(const Json& value);
  friend bool operator==(const ResumeRendition&, const ResumeRendition&) = default;
};

// One pick handed to this worker, kept exactly as the backend sent it.
struct PullPick {
  std::string pick_id;
  PullJob job;
  std::vector<std::string> approved_texts;
  std::vector<std::string> link_bank;
  std::map<std::string, std::string> identity;  // written in byte order of the names
  records::TextPairs bank_by_key;               // kept in the order it came
  std::int64_t record_version = 0;
  std::vector<ResumeRendition> resume_renditions;
  bool auto_mode = false;
  std::string mode = "fill";  // "fill" or "handoff"

  static std::expected<PullPick, JsonError> from_json(const Json& value);
  friend bool operator==(const PullPick&, const PullPick&) = default;
};

inline constexpr std::string_view kPickModeFill = "fill";
inline constexpr std::string_view kPickModeHandoff = "handoff";

// A resume task the backend asks for, told apart by its `kind`.
struct WorkshopTask {
  enum class Kind { Text, File };  // "workshop_text", "workshop_file"
  Kind kind = Kind::Text;
  std::string workshop_id;
  std::string rendition_sha256;  // Text only

  static std::expected<WorkshopTask, JsonError> from_json(const Json& value);
  friend bool operator==(const WorkshopTask&, const WorkshopTask&) = default;
};

struct PullResponse {
  std::vector<PullPick> picks;
  std::vector<WorkshopTask> tasks;
  std::uint32_t lockbox_pending = 0;
  std::string server_now;

  static std::expected<PullResponse, JsonError> from_json(const Json& value);
  static JsonParseRules json_rules();
};

struct AckResponse {
  std::vector<std::string> acked;
  std::vector<std::string> unknown;
  std::string server_now;  // required, but its value is not used (need not be a time)

  static std::expected<AckResponse, JsonError> from_json(const Json& value);
};

// A pick, or JSON null as none (the refill reply's `pull_item`).
std::expected<std::optional<PullPick>, JsonError> read_pull_item(const Json& value);

// Request bodies, in written order.
Json pull_request_json(std::uint32_t max_wait_seconds, std::uint32_t capacity);
Json ack_request_json(const std::vector<std::string>& pick_ids);

// The long poll: one attempt; the pull loop decides what follows a failure.
std::expected<PullResponse, ApiError> post_pull(const BackendClient& client, std::uint32_t max_wait_seconds,
                                                std::uint32_t capacity);
// The acknowledgement: retried as the pipeline retries.
std::expected<AckResponse, ApiError> post_ack(const BackendClient& client,
                                              const std::vector<std::string>& pick_ids);

}  // namespace sorvin
