// The JSON-lines protocol with an engine: command lines written to its standard input in one fixed key
// order, event lines read from its standard output, and `engine_request`, which sends one command and waits
// for its answer within the command's budget. A serialized line may carry a password or the device token:
// it lives in a SecretString, is wiped after the write, and is never logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "childproc/child_process.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/timings.hpp"
#include "sidecar/run_outcome.hpp"

namespace sorvin {

inline constexpr std::string_view kSidecarLogTarget = "sorvin_worker_lib::sidecar";

// Longest event line accepted from an engine; a longer one is skipped up to its line feed.
inline constexpr std::size_t kMaxEngineLineBytes = 4u * 1024 * 1024;

// The fixed line that asks an engine to exit; nothing answers it.
inline constexpr std::string_view kShutdownLine = "{\"id\":\"bye\",\"cmd\":\"shutdown\"}\n";

struct EngineJob {
  std::string company;
  std::string title;
  std::string url;
  std::string ats;
  std::vector<std::string> approved_texts;
  std::vector<std::string> link_bank;
  std::string mode;
};

struct EngineLlm {
  std::string api_base;
  std::string anon_key;
  SecretString device_token;
};

struct EnginePortalLogin {
  std::string host;
  std::string username;
  SecretString password;
};

// One command line. Members left empty are not written at all (never as null). Paths are text already
// (see path_text).
struct EngineCommand {
  std::string id;
  std::string cmd;
  std::optional<EngineJob> job;
  std::optional<std::string> shots_dir;
  std::optional<std::string> profile_dir;
  std::optional<std::uint16_t> cdp_port;
  std::optional<std::string> resume_path;
  std::optional<std::string> resume_pdf_path;
  std::optional<std::string> hold_id;
  std::optional<std::int64_t> seconds;
  std::optional<std::int64_t> hold_seconds;
  std::optional<std::string> reason;
  std::optional<Json> edits;  // passed through; may be JSON null
  std::optional<EngineLlm> llm;
  std::optional<Json> identity;  // passed through; may be JSON null
  std::optional<std::map<std::string, std::string>> bank_by_key;
  std::optional<bool> auto_mode;
  std::optional<std::string> code;
  std::optional<EnginePortalLogin> portal;

  static EngineCommand named(std::string cmd) {
    EngineCommand c;
    c.cmd = std::move(cmd);
    return c;
  }
};

// The compact line with its line feed.
SecretString serialize_command(const EngineCommand& command);

// One event line from an engine.
struct Event {
  std::string id;  // empty when absent
  std::string type;
  std::optional<Json> result;  // null counts as absent
  std::optional<std::string> code;
  std::optional<std::uint32_t> step;
  std::optional<std::uint32_t> of;
  std::optional<std::string> label;
  // Set by the reader, never by a line: the engine wrote a line over the cap, which may have been the
  // answer, so the request that waits fails at once rather than when its budget ends.
  bool overlong = false;
};

// Nothing when the line is not protocol: not exactly one JSON object, no `type`, a member of the wrong kind
// or given twice.
std::optional<Event> parse_event(std::string_view line);

// The event's `code`, or "E_ADAPTER_FAILED" when it has none.
std::string engine_error_code(const Event& event);

struct NextEvent {
  enum class Kind { Event, Closed, TimedOut };
  Kind kind = Kind::TimedOut;
  Event event;
};

// What one engine may have queued while nobody reads: beyond either cap the oldest progress event goes
// first, then the oldest event of any kind.
inline constexpr std::size_t kMaxQueuedEvents = 1024;
inline constexpr std::size_t kMaxQueuedEventBytes = 16u * 1024 * 1024;

// The capped queue between an engine's stdout reader and whoever holds the engine.
class EventQueue {
 public:
  // False when the receiving side has gone (the reader then stops). `bytes` is the size of the line the
  // event came from. Overflow drops events (see the caps above) and is logged once per queue.
  bool push(Event event, std::size_t bytes = 0);
  // The sending side has ended; waiters see Closed once the queue is empty.
  void close();
  bool closed();
  // The receiving side has gone.
  void detach_receiver();
  // The next event in the engine's order, waiting no later than `until`.
  NextEvent pop_until(Clock& clock, SteadyTime until);
  // Drops every queued event (they cannot answer a command sent after them).
  void drop_queued();
  std::size_t queued();

 private:
  struct Queued {
    Event event;
    std::size_t bytes = 0;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Queued> events_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool receiver_gone_ = false;
  bool overflow_warned_ = false;
};

NextEvent next_event(EventQueue& events, Clock& clock, SteadyTime until);

// What a request talks to: one engine's standard input and its event queue.
class EngineChannel {
 public:
  virtual ~EngineChannel() = default;
  virtual std::expected<void, childproc::WriteError> write_line(std::string_view line, Clock& clock,
                                                                SteadyTime deadline) = 0;
  virtual EventQueue& events() = 0;
};

enum class EngineFailure { SendFailed, TimedOut, Exited, NoResult, EngineError, NoPong, BadAnswer };

struct EngineRequestError {
  EngineFailure kind = EngineFailure::SendFailed;
  std::string message;  // the texts below, or the system's text of a write error
  std::string code;     // EngineError: the event's code (see engine_error_code)
  int os_error = 0;     // SendFailed: errno of the write
};

inline constexpr std::string_view kBudgetSpent = "the engine did not finish inside its time budget";
inline constexpr std::string_view kExitedMidJob = "the engine sidecar exited mid-job";
inline constexpr std::string_view kNoResult = "engine returned no result";
inline constexpr std::string_view kNoPong = "the engine sidecar did not answer a ping";
inline constexpr std::string_view kLineTooLong = "the engine wrote a line longer than the 4 MiB cap";

// Each command's budget; nothing for a name that is not a command.
std::optional<std::chrono::milliseconds> command_budget(const Timings& timings, std::string_view cmd);

using ProgressObserver = std::function<void(std::uint32_t step, std::uint32_t of, const std::string& label)>;

// Sends `command` under a fresh id and waits for its answer. The budget starts before the write and
// progress never extends it. Events queued before the send are dropped. Returns the "result" value, or the
// "pong" label as a JSON string (null without one).
std::expected<Json, EngineRequestError> engine_request(EngineChannel& sidecar, Clock& clock,
                                                       EngineCommand command,
                                                       std::chrono::milliseconds budget,
                                                       const ProgressObserver& progress = {});

// Ping by the stricter rule: only a "result" or "pong" carrying exactly the ping's id answers it.
std::expected<void, EngineRequestError> engine_ping(EngineChannel& sidecar, Clock& clock,
                                                    const Timings& timings);

std::expected<RunOutcome, EngineRequestError> engine_abandon(EngineChannel& sidecar, Clock& clock,
                                                             const Timings& timings, std::string hold_id,
                                                             std::string reason);

std::expected<void, EngineRequestError> engine_heartbeat(EngineChannel& sidecar, Clock& clock,
                                                         const Timings& timings, std::string hold_id,
                                                         std::int64_t seconds);

// Writes the shutdown line within its short budget; no answer is awaited.
std::expected<void, childproc::WriteError> send_shutdown(EngineChannel& sidecar, Clock& clock,
                                                         const Timings& timings);

}  // namespace sorvin
