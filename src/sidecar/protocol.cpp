#include "sidecar/protocol.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <new>
#include <set>

#include "common/lock_check.hpp"
#include "common/uuid.hpp"
#include "crashlog/log.hpp"
#include "crashlog/redact.hpp"

namespace sorvin {
namespace {

// --- writing ---

Json job_json(const EngineJob& job) {
  Json j = Json::object();
  j["company"] = job.company;
  j["title"] = job.title;
  j["url"] = job.url;
  j["ats"] = job.ats;
  j["approved_texts"] = job.approved_texts;
  j["link_bank"] = job.link_bank;
  j["mode"] = job.mode;
  return j;
}

// Builds the command object in the protocol's key order. Secret members are left as empty strings for the
// caller to fill (and wipe) once the size without them is known.
Json command_json(const EngineCommand& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["cmd"] = c.cmd;
  if (c.job) j["job"] = job_json(*c.job);
  if (c.shots_dir) j["shots_dir"] = *c.shots_dir;
  if (c.profile_dir) j["profile_dir"] = *c.profile_dir;
  if (c.cdp_port) j["cdp_port"] = *c.cdp_port;
  if (c.resume_path) j["resume_path"] = *c.resume_path;
  if (c.resume_pdf_path) j["resume_pdf_path"] = *c.resume_pdf_path;
  if (c.hold_id) j["hold_id"] = *c.hold_id;
  if (c.seconds) j["seconds"] = *c.seconds;
  if (c.hold_seconds) j["hold_seconds"] = *c.hold_seconds;
  if (c.reason) j["reason"] = *c.reason;
  if (c.edits) j["edits"] = *c.edits;
  if (c.llm) {
    Json llm = Json::object();
    llm["api_base"] = c.llm->api_base;
    llm["anon_key"] = c.llm->anon_key;
    llm["device_token"] = "";
    j["llm"] = std::move(llm);
  }
  if (c.identity) j["identity"] = *c.identity;
  if (c.bank_by_key) {
    Json bank = Json::object();
    for (const auto& [k, v] : *c.bank_by_key) bank[k] = v;
    j["bank_by_key"] = std::move(bank);
  }
  if (c.auto_mode) j["auto_mode"] = *c.auto_mode;
  if (c.code) j["code"] = *c.code;
  if (c.portal) {
    Json portal = Json::object();
    portal["host"] = c.portal->host;
    portal["username"] = c.portal->username;
    portal["password"] = "";
    j["portal"] = std::move(portal);
  }
  return j;
}

using Serializer = nlohmann::detail::serializer<Json>;

// Serializes into `out` without letting it reallocate (its capacity must suffice), and wipes the
// serializer's own scratch buffer afterwards: both may hold a password.
void dump_into(std::string& out, const Json& j) {
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  auto* s = new (storage) Serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                     nlohmann::detail::error_handler_t::replace);
  s->dump(j, false, false, 0);
  s->~Serializer();
  OPENSSL_cleanse(storage, sizeof storage);
}

// --- reading ---

// Finds members given twice at the top level of an event line (duplicates deeper, inside `result`, keep
// their last value as usual).
struct TopLevelDuplicates : nlohmann::json_sax<Json> {
  int depth = 0;
  std::set<std::string> keys;
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1 && !keys.insert(k).second) {
      duplicate = true;
      return false;
    }
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool has_top_level_duplicate(std::string_view line) {
  TopLevelDuplicates sax;
  try {
    Json::sax_parse(line, &sax);
  } catch (const std::exception&) {
    return true;
  }
  return sax.duplicate;
}

// Reads an optional text member: absent or null gives nothing; another kind makes the line not protocol.
bool opt_text(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool opt_u32(const Json& obj, const char* key, std::optional<std::uint32_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

EngineRequestError request_error(EngineFailure kind, std::string_view message) {
  return EngineRequestError{kind, std::string(message), {}, 0};
}

EngineRequestError write_error(const childproc::WriteError& e) {
  if (e.kind == childproc::WriteFailure::TimedOut)
    return request_error(EngineFailure::TimedOut, kBudgetSpent);
  return EngineRequestError{EngineFailure::SendFailed, e.message, {}, e.os_error};
}

}  // namespace

SecretString serialize_command(const EngineCommand& command) {
  Json j = command_json(command);
  // The shape without secrets gives the size; each secret byte takes at most six when escaped.
  std::size_t bound = j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace).size() + 2;
  if (command.llm) bound += 6 * command.llm->device_token.size();
  if (command.portal) bound += 6 * command.portal->password.size();
  if (command.llm) j["llm"]["device_token"] = std::string(command.llm->device_token.view());
  if (command.portal) j["portal"]["password"] = std::string(command.portal->password.view());

  std::string line;
  line.reserve(bound);
  dump_into(line, j);
  line.push_back('\n');
  if (command.llm) wipe(j["llm"]["device_token"].get_ref<std::string&>());
  if (command.portal) wipe(j["portal"]["password"].get_ref<std::string&>());
  return SecretString(std::move(line));
}

std::optional<Event> parse_event(std::string_view line) {
  JsonParseRules rules;
  rules.duplicates_allowed_everywhere = true;
  auto parsed = parse_json(line, rules);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& obj = *parsed;
  if (has_top_level_duplicate(line)) return std::nullopt;

  Event ev;
  if (auto it = obj.find("id"); it != obj.end()) {
    if (!it->is_string()) return std::nullopt;
    ev.id = it->get<std::string>();
  }
  auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return std::nullopt;
  ev.type = type->get<std::string>();
  if (auto it = obj.find("result"); it != obj.end() && !it->is_null()) ev.result = *it;
  if (!opt_text(obj, "code", ev.code) || !opt_text(obj, "label", ev.label)) return std::nullopt;
  if (!opt_u32(obj, "step", ev.step) || !opt_u32(obj, "of", ev.of)) return std::nullopt;
  return ev;
}

std::string engine_error_code(const Event& event) {
  return event.code.value_or("E_ADAPTER_FAILED");
}

bool EventQueue::push(Event event, std::size_t bytes) {
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    bytes = std::min(bytes, kMaxQueuedEventBytes);
    const bool progress = event.type == "progress";
    bool keep = true;
    bool dropped = false;
    while (!events_.empty() && (events_.size() >= kMaxQueuedEvents || bytes_ + bytes > kMaxQueuedEventBytes)) {
      auto victim = std::find_if(events_.begin(), events_.end(),
                                 [](const Queued& q) { return q.event.type == "progress"; });
      if (victim == events_.end()) {
        // Progress gives way to anything else; otherwise the oldest goes.
        if (progress) {
          keep = false;
          dropped = true;
          break;
        }
        victim = events_.begin();
      }
      bytes_ -= victim->bytes;
      events_.erase(victim);
      dropped = true;
    }
    if (dropped && !overflow_warned_) overflow_warned_ = warn = true;
    if (keep) {
      bytes_ += bytes;
      events_.push_back(Queued{std::move(event), bytes});
      cv_.notify_all();
    }
  }
  if (warn) log::warn(kSidecarLogTarget, "the engine sent events faster than they were read; some were dropped");
  return true;
}

void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool EventQueue::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventQueue::detach_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  events_.clear();
  bytes_ = 0;
}

NextEvent EventQueue::pop_until(Clock& clock, SteadyTime until) {
  std::unique_lock<std::mutex> lock(mu_);
  if (clock.steady_now() >= until) return {NextEvent::Kind::TimedOut, {}};
  clock.wait_until(cv_, lock, until, {}, [&] { return !events_.empty() || closed_; });
  if (!events_.empty()) {
    NextEvent out{NextEvent::Kind::Event, std::move(events_.front().event)};
    bytes_ -= events_.front().bytes;
    events_.pop_front();
    return out;
  }
  if (closed_) return {NextEvent::Kind::Closed, {}};
  return {NextEvent::Kind::TimedOut, {}};
}

void EventQueue::drop_queued() {
  std::lock_guard lock(mu_);
  events_.clear();
  bytes_ = 0;
}

std::size_t EventQueue::queued() {
  std::lock_guard lock(mu_);
  return events_.size();
}

NextEvent next_event(EventQueue& events, Clock& clock, SteadyTime until) {
  return events.pop_until(clock, until);
}

std::optional<std::chrono::milliseconds> command_budget(const Timings& t, std::string_view cmd) {
  if (cmd == "hold") return t.engine_hold_budget;
  if (cmd == "submit") return t.engine_submit_budget;
  if (cmd == "abandon") return t.engine_abandon_budget;
  if (cmd == "heartbeat") return t.engine_heartbeat_budget;
  if (cmd == "wall_abandon") return t.engine_wall_abandon_budget;
  if (cmd == "wall_code") return t.engine_wall_code_budget;
  if (cmd == "edits") return t.engine_edits_budget;
  if (cmd == "handoff_status") return t.engine_handoff_status_budget;
  if (cmd == "focus_handoff") return t.engine_focus_handoff_budget;
  if (cmd == "ping") return t.engine_ping_budget;
  if (cmd == "shutdown") return t.engine_shutdown_write;
  return std::nullopt;
}

std::expected<Json, EngineRequestError> engine_request(EngineChannel& sidecar, Clock& clock,
                                                       EngineCommand command,
                                                       std::chrono::milliseconds budget,
                                                       const ProgressObserver& progress) {
  lock_check::assert_not_holding_state("engine request");
  // A job-site password has no shape the redactor knows: masked by value while the request runs.
  RedactedSecret password_mask;
  if (command.portal) password_mask = RedactedSecret(command.portal->password.view());
  command.id = uuid_v4();
  // The budget covers the write: an engine that stops reading cannot hold the sender beyond it.
  const SteadyTime deadline = clock.steady_now() + budget;
  sidecar.events().drop_queued();
  {
    SecretString line = serialize_command(command);
    if (auto w = sidecar.write_line(line.view(), clock, deadline); !w)
      return std::unexpected(write_error(w.error()));
  }
  log::debug(kSidecarLogTarget, "sent engine command {}", command.cmd);

  for (;;) {
    NextEvent next = sidecar.events().pop_until(clock, deadline);
    if (next.kind == NextEvent::Kind::TimedOut) {
      return std::unexpected(request_error(EngineFailure::TimedOut, kBudgetSpent));
    }
    if (next.kind == NextEvent::Kind::Closed) {
      return std::unexpected(request_error(EngineFailure::Exited, kExitedMidJob));
    }
    Event& ev = next.event;
    if (ev.overlong) return std::unexpected(request_error(EngineFailure::BadAnswer, kLineTooLong));
    if (!ev.id.empty() && ev.id != command.id) continue;
    if (ev.type == "progress") {
      if (progress) progress(ev.step.value_or(0), ev.of.value_or(0), ev.label.value_or(std::string{}));
      continue;
    }
    if (ev.type == "result") {
      if (!ev.result) return std::unexpected(request_error(EngineFailure::NoResult, kNoResult));
      return std::move(*ev.result);
    }
    if (ev.type == "error") {
      std::string code = engine_error_code(ev);
      return std::unexpected(
          EngineRequestError{EngineFailure::EngineError, "engine error: " + code, std::move(code), 0});
    }
    if (ev.type == "pong") return ev.label ? Json(*ev.label) : Json(nullptr);
    // "ready" and unknown types are dropped.
  }
}

std::expected<void, EngineRequestError> engine_ping(EngineChannel& sidecar, Clock& clock,
                                                    const Timings& timings) {
  EngineCommand command = EngineCommand::named("ping");
  command.id = uuid_v4();
  const SteadyTime deadline = clock.steady_now() + timings.engine_ping_budget;
  sidecar.events().drop_queued();
  {
    SecretString line = serialize_command(command);
    if (auto w = sidecar.write_line(line.view(), clock, deadline); !w) {
      if (w.error().kind == childproc::WriteFailure::TimedOut) {
        return std::unexpected(request_error(EngineFailure::NoPong, kNoPong));
      }
      return std::unexpected(write_error(w.error()));
    }
  }
  for (;;) {
    NextEvent next = sidecar.events().pop_until(clock, deadline);
    if (next.kind != NextEvent::Kind::Event)
      return std::unexpected(request_error(EngineFailure::NoPong, kNoPong));
    const Event& ev = next.event;
    if (ev.overlong) return std::unexpected(request_error(EngineFailure::NoPong, kNoPong));
    if (ev.id == command.id && (ev.type == "result" || ev.type == "pong")) return {};
  }
}

std::expected<RunOutcome, EngineRequestError> engine_abandon(EngineChannel& sidecar, Clock& clock,
                                                             const Timings& timings, std::string hold_id,
                                                             std::string reason) {
  EngineCommand command = EngineCommand::named("abandon");
  command.hold_id = std::move(hold_id);
  command.reason = std::move(reason);
  auto answer = engine_request(sidecar, clock, std::move(command), timings.engine_abandon_budget);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto outcome = read_run_outcome(*answer);
  if (!outcome) return std::unexpected(request_error(EngineFailure::BadAnswer, outcome.error().message));
  return std::move(*outcome);
}

std::expected<void, EngineRequestError> engine_heartbeat(EngineChannel& sidecar, Clock& clock,
                                                         const Timings& timings, std::string hold_id,
                                                         std::int64_t seconds) {
  EngineCommand command = EngineCommand::named("heartbeat");
  command.hold_id = std::move(hold_id);
  command.seconds = seconds;
  auto answer = engine_request(sidecar, clock, std::move(command), timings.engine_heartbeat_budget);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<void, childproc::WriteError> send_shutdown(EngineChannel& sidecar, Clock& clock,
                                                         const Timings& timings) {
  return sidecar.write_line(kShutdownLine, clock, clock.steady_now() + timings.engine_shutdown_write);
}

}  // namespace sorvin
