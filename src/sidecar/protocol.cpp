/*
 * Turns engine commands into JSON lines and the engine's lines into events, and pairs the two into
 * requests over an `EngineChannel`. A request takes a fresh id and one deadline, empties the event
 * queue, writes its line, then pops events until an answer, a failure or the deadline ends it.
 * Lines go through a streaming reader, and through a document reader only when `result` is an
 * object or array, so both must treat members alike. The queue has its own mutex and is bounded in
 * count and bytes. Since each request starts by emptying the queue, requests must not overlap on
 * one channel.
 */
#include "sidecar/protocol.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_set>

#include "common/lock_check.hpp"
#include "common/uuid.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace sorvin {
namespace {

// --- writing ---

Json job_json(const EngineJob& job) {
  // All seven members are written even when empty, unlike the optional members of the command
  // around them.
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
  // An optional member that is unset is left out altogether rather than written as null, so the
  // engine sees the difference between "not given" and an empty value.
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
    // The empty text fixes the key's place in the object. serialize_command later assigns the real
    // token to the same key, which changes the value but not the order.
    llm["device_token"] = "";
    j["llm"] = std::move(llm);
  }
  if (c.identity) j["identity"] = *c.identity;
  if (c.bank_by_key) {
    // An empty bank still produces `{}`, while an unset one writes no `bank_by_key` at all.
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
  // The serializer is built in raw storage so that its bytes can still be wiped after its
  // destructor has run. With an ordinary local variable the memory could not be touched once the
  // object was gone.
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  // Invalid UTF-8 is written as the replacement character instead of throwing. The sizing dump in
  // serialize_command uses the same handler, so the two lengths agree.
  auto* s = new (storage) Serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                     nlohmann::detail::error_handler_t::replace);
  s->dump(j, false, false, 0);
  // The destructor must come before the wipe: it still uses members, among them the output
  // adapter, that the wipe overwrites.
  s->~Serializer();
  OPENSSL_cleanse(storage, sizeof storage);
}

// --- reading ---

// An optional text member: null gives nothing; another kind makes the line not protocol.
bool opt_text(Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  // The text is moved out of the document, so `value` must not be read again afterwards.
  out = std::move(value.get_ref<std::string&>());
  return true;
}

// Null leaves `out` unset and succeeds. Negative numbers, fractions and anything above 4294967295
// fail, so 4294967296 refuses the whole line instead of wrapping to 0.
bool opt_u32(const Json& value, std::optional<std::uint32_t>& out) {
  if (value.is_null()) return true;
  if (!value.is_number_unsigned()) return false;
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

EngineRequestError request_error(EngineFailure kind, std::string_view message) {
  return EngineRequestError{kind, std::string(message), {}, 0};
}

// A write that ran out of time reports the same spent budget as an answer that never came, so
// callers handle one kind of timeout. Other failures keep their message and system error number.
EngineRequestError write_error(const childproc::WriteError& e) {
  if (e.kind == childproc::WriteFailure::TimedOut)
    return request_error(EngineFailure::TimedOut, kBudgetSpent);
  return EngineRequestError{EngineFailure::SendFailed, e.message, {}, e.os_error};
}

}  // namespace

// The line is built in a buffer reserved at its largest possible size before any secret enters it.
// If the string grew while being written, the old buffer would be freed with part of a secret
// still in it.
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
  // The JSON tree holds its own copies of the secrets, so they are wiped here, after the dump has
  // read them and before `j` is freed.
  if (command.llm) wipe(j["llm"]["device_token"].get_ref<std::string&>());
  if (command.portal) wipe(j["portal"]["password"].get_ref<std::string&>());
  return SecretString(std::move(line));
}

namespace {

// The members of an event line read straight into the event as the reader meets them, without a document
// built first: most lines (progress, ready, pong) are a few short members, and the engine sends them in
// bursts. Only a `result` that is an object or an array (the one answer of a fill) is left to the general
// reader (`needs_document`), which builds it with its own rules.
class EventReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Json(nullptr)); }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  // The parser reports whole numbers without a minus sign here, so this is the one callback that
  // can fill `step` and `of`. A negative or fractional value reaches scalar(), which refuses it
  // for these members.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1 && (member_ == Member::step || member_ == Member::of)) {
      if (v > std::numeric_limits<std::uint32_t>::max()) return false;
      (member_ == Member::step ? event_.step : event_.of) = static_cast<std::uint32_t>(v);
      return true;
    }
    return scalar(Json(v));
  }
  bool string(string_t& v) override {
    // Text below the top level belongs to an ignored member and is skipped. At depth 0 the line is
    // a bare string, not an object, and is refused.
    if (depth_ != 1) return depth_ > 1;
    switch (member_) {
      case Member::id:
        event_.id = std::move(v);
        return true;
      case Member::type:
        event_.type = std::move(v);
        has_type_ = true;
        return true;
      case Member::code:
        event_.code = std::move(v);
        return true;
      case Member::label:
        event_.label = std::move(v);
        return true;
      case Member::result:
        event_.result = Json(std::move(v));
        return true;
      case Member::step:
      case Member::of:
        return false;
      case Member::other:
        return true;
    }
    return true;
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(); }
  // An array may appear inside an ignored member but cannot be the line itself.
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Nested names are neither matched nor checked for duplicates, so an `id` inside an unknown
    // member cannot be taken for the event's own.
    if (depth_ != 1) return true;
    member_ = name == "id"       ? Member::id
              : name == "type"   ? Member::type
              : name == "result" ? Member::result
              : name == "code"   ? Member::code
              : name == "label"  ? Member::label
              : name == "step"   ? Member::step
              : name == "of"     ? Member::of
                                 : Member::other;
    // A member given twice at the top level makes the line not protocol. The protocol's own names are
    // remembered as bits; any other name is kept, in a set once there are many (a line of thousands of
    // members must not make reading quadratic).
    if (member_ != Member::other) {
      // The member's position in the enum picks its bit: `id` is 1, `type` 2, `of` 64. A set bit
      // means the name was already seen.
      const auto bit = static_cast<std::uint8_t>(1u << static_cast<unsigned>(member_));
      if ((seen_ & bit) != 0) return false;
      seen_ |= bit;
      return true;
    }
    // insert() reports false for a name already in the set, which refuses the line just as the
    // linear search below does.
    if (many_names_) return many_names_->insert(std::move(name)).second;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
    names_.push_back(std::move(name));
    // The 17th distinct unknown name moves all of them into the set. From then on `names_` stays
    // empty and lookups go to the set alone.
    if (names_.size() > kLinearNames) {
      many_names_ = std::make_unique<std::unordered_set<std::string>>(std::make_move_iterator(names_.begin()),
                                                                      std::make_move_iterator(names_.end()));
      names_.clear();
    }
    return true;
  }

  // Returning false makes the parse report failure without throwing, so malformed lines take the
  // same path as refused ones.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The event once the whole line was read: a line without `type` is not protocol.
  std::optional<Event> take() {
    // Requires a `type` and a top-level object that was opened and closed again. The event is
    // moved out, so this may be called once.
    if (!has_type_ || depth_ != 0 || !ended_) return std::nullopt;
    return std::move(event_);
  }
  bool needs_document() const { return needs_document_; }

 private:
  // `other` must stay last because the values before it serve as bit positions in `seen_`, which
  // has room for eight.
  enum class Member : std::uint8_t { id, type, result, code, label, step, of, other };

  // The general reader's nesting bound, the top-level object counted.
  static constexpr std::size_t kMaxDepth = JsonParseRules{}.max_depth;
  static constexpr std::size_t kLinearNames = 16;

  // Handles values that need no member-specific conversion. A null `result` counts as absent; null
  // is also accepted for `code`, `label`, `step` and `of`, but not for `id` or `type`. Any other
  // value that reaches the default case has the wrong kind and refuses the line.
  bool scalar(Json&& v) {
    if (depth_ != 1) return depth_ > 1;
    switch (member_) {
      case Member::result:
        if (!v.is_null()) event_.result = std::move(v);
        return true;
      case Member::other:
        return true;
      default:
        return v.is_null() && member_ != Member::id && member_ != Member::type;
    }
  }
  bool open() {
    if (depth_ == 0 && ended_) return false;
    if (depth_ == 1) {
      // Returning false stops the parse at once. The flag tells parse_event that this was a change
      // of reader, not a bad line.
      if (member_ == Member::result) {
        needs_document_ = true;
        return false;
      }
      if (member_ != Member::other) return false;
    }
    // The check precedes the increment, so exactly `kMaxDepth` levels can be open and the next one
    // refuses the line.
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    if (depth_ == 0) return false;
    if (--depth_ == 0) ended_ = true;
    return true;
  }

  Event event_;
  std::vector<std::string> names_;
  std::unique_ptr<std::unordered_set<std::string>> many_names_;
  std::uint8_t seen_ = 0;
  // The top-level member whose value comes next. Only `other` can be entered, so it keeps that
  // value while nested content is skipped.
  Member member_ = Member::other;
  std::size_t depth_ = 0;
  bool has_type_ = false;
  bool ended_ = false;
  bool needs_document_ = false;
};

// The line read into a document first: for lines whose `result` is an object or an array.
std::optional<Event> parse_event_document(std::string_view line) {
  // One reading: a member given twice at the top level makes the line not protocol, while duplicates deeper,
  // inside `result`, keep their last value as usual.
  static const JsonParseRules rules = [] {
    JsonParseRules r;
    r.duplicates_allowed_everywhere = true;
    r.top_level_duplicates_refused = true;
    return r;
  }();
  // The line is read again from its start; nothing the streaming reader gathered is reused.
  auto parsed = parse_json(line, rules);
  if (!parsed || !parsed->is_object()) return std::nullopt;

  Event ev;
  bool has_type = false;
  // Applies the same rules as EventReader: `id` and `type` must be text, null leaves the optional
  // members unset, and unknown names are ignored. A new protocol member has to be added in both
  // places, or its handling would depend on the shape of `result`.
  for (auto& [name, value] : parsed->get_ref<Json::object_t&>()) {
    if (name == "id") {
      if (!value.is_string()) return std::nullopt;
      ev.id = std::move(value.get_ref<std::string&>());
    } else if (name == "type") {
      if (!value.is_string()) return std::nullopt;
      ev.type = std::move(value.get_ref<std::string&>());
      has_type = true;
    } else if (name == "result") {
      if (!value.is_null()) ev.result = std::move(value);
    } else if (name == "code" || name == "label") {
      if (!opt_text(value, name == "code" ? ev.code : ev.label)) return std::nullopt;
    } else if (name == "step" || name == "of") {
      if (!opt_u32(value, name == "step" ? ev.step : ev.of)) return std::nullopt;
    }
  }
  if (!has_type) return std::nullopt;
  return ev;
}

}  // namespace

// Nothing is thrown for a bad line: malformed JSON, a broken member rule and an exception while
// reading all give an empty answer.
std::optional<Event> parse_event(std::string_view line) {
  // The general reader's rule: a raw NUL would end the library's input early ("{}\0garbage").
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    EventReader reader;
    // A false return has two meanings, so `needs_document` has to be asked before the line is
    // given up.
    if (Json::sax_parse(line.begin(), line.end(), &reader)) return reader.take();
    if (reader.needs_document()) return parse_event_document(line);
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The fallback covers a `code` that is missing or null. An empty text counts as given and is
// returned as it is.
std::string engine_error_code(const Event& event) {
  return event.code.value_or("E_ADAPTER_FAILED");
}

// Returns false only when the receiver has detached. A dropped event still returns true, so the
// result does not tell whether this event was kept.
bool EventQueue::push(Event event, std::size_t bytes) {
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    // Counting an oversized event as exactly the limit keeps `bytes_` within bounds: it pushes out
    // whatever else takes up space and is then queued.
    bytes = std::min(bytes, kMaxQueuedEventBytes);
    const bool progress = event.type == "progress";
    bool keep = true;
    bool dropped = false;
    while (!events_.empty() &&
           (events_.size() >= kMaxQueuedEvents || bytes_ + bytes > kMaxQueuedEventBytes)) {
      // The oldest progress event goes first, even when the new event is progress too. With A
      // (progress) and B (result) in a full queue, a new progress event replaces A; if only
      // results were queued, the new progress event itself is dropped.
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
    // The flag is never reset here, so a queue warns once however often it overflows.
    if (dropped && !overflow_warned_) overflow_warned_ = warn = true;
    if (keep) {
      bytes_ += bytes;
      events_.push_back(Queued{std::move(event), bytes});
      cv_.notify_all();
    }
  }
  // Logged after the lock is released, so a slow log cannot hold up the reader of the queue.
  if (warn)
    log::warn(kSidecarLogTarget, "the engine sent events faster than they were read; some were dropped");
  return true;
}

// Wakes waiters but keeps queued events: pop_until hands those out before it reports Closed, so an
// answer sent just before the engine's end is not lost.
void EventQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Can be true while events are still waiting to be popped.
bool EventQueue::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// From here on push() refuses events, which tells the sending side that nobody will read them.
// What was queued is freed at once.
void EventQueue::detach_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
  events_.clear();
  bytes_ = 0;
}

NextEvent EventQueue::pop_until(Clock& clock, SteadyTime until) {
  std::unique_lock<std::mutex> lock(mu_);
  // The deadline is checked before the queue, so a steady stream of events cannot carry a caller
  // past its budget. Events already queued stay there.
  if (clock.steady_now() >= until) return {NextEvent::Kind::TimedOut, {}};
  clock.wait_until(cv_, lock, until, {}, [&] { return !events_.empty() || closed_; });
  if (!events_.empty()) {
    NextEvent out{NextEvent::Kind::Event, std::move(events_.front().event)};
    // The size is read before the entry is popped; without this subtraction the byte count would
    // only grow and push out later events needlessly.
    bytes_ -= events_.front().bytes;
    events_.pop_front();
    return out;
  }
  if (closed_) return {NextEvent::Kind::Closed, {}};
  return {NextEvent::Kind::TimedOut, {}};
}

// Leaves the closed and detached flags alone, so a request on a closed queue still ends with
// Closed.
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

// Gives nothing for a name not listed, so the caller must choose a budget itself. The `shutdown`
// value limits just the write, since send_shutdown waits for no answer.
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
  // Replaces any id the caller set, so a late answer to an earlier request cannot match this one.
  command.id = uuid_v4();
  // The budget covers the write: an engine that stops reading cannot hold the sender beyond it.
  const SteadyTime deadline = clock.steady_now() + budget;
  // Has to happen before the write. Afterwards it could throw away the answer to this very
  // command.
  sidecar.events().drop_queued();
  {
    // The inner scope ends the life of the line with its secrets before the wait for the answer,
    // which may be long.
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
    // Checked before the id, so an overlong line ends the request whatever id it carries.
    if (ev.overlong) return std::unexpected(request_error(EngineFailure::BadAnswer, kLineTooLong));
    // An event without an id is taken as belonging to this request; one with another id is
    // skipped.
    if (!ev.id.empty() && ev.id != command.id) continue;
    if (ev.type == "progress") {
      // Runs on the waiting thread, so time spent in the observer counts against the budget.
      // Missing numbers are passed as 0 and a missing label as empty text.
      if (progress) progress(ev.step.value_or(0), ev.of.value_or(0), ev.label.value_or(std::string{}));
      continue;
    }
    if (ev.type == "result") {
      // A `result` event whose payload was absent or null arrives here with nothing set. An empty
      // text or `false` is a real answer and is returned.
      if (!ev.result) return std::unexpected(request_error(EngineFailure::NoResult, kNoResult));
      return std::move(*ev.result);
    }
    if (ev.type == "error") {
      std::string code = engine_error_code(ev);
      // Braced initializers are evaluated left to right, so the message is built from `code`
      // before `code` is moved away.
      return std::unexpected(
          EngineRequestError{EngineFailure::EngineError, "engine error: " + code, std::move(code), 0});
    }
    if (ev.type == "pong") return ev.label ? Json(*ev.label) : Json(nullptr);
    // "ready" and unknown types are dropped.
  }
}

// Stricter than engine_request: only a `result` or `pong` carrying this ping's own id counts, and
// an event without an id is ignored. A timeout, a closed queue and an overlong line all become
// NoPong.
std::expected<void, EngineRequestError> engine_ping(EngineChannel& sidecar, Clock& clock,
                                                    const Timings& timings) {
  EngineCommand command = EngineCommand::named("ping");
  command.id = uuid_v4();
  const SteadyTime deadline = clock.steady_now() + timings.engine_ping_budget;
  sidecar.events().drop_queued();
  {
    SecretString line = serialize_command(command);
    if (auto w = sidecar.write_line(line.view(), clock, deadline); !w) {
      // An engine too stuck to take the line within the budget is treated like one that never
      // answers; other write failures keep their own cause.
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
  // The engine did answer, but the result could not be read as a run outcome, so the failure is
  // BadAnswer with the reader's message.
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
  // Any result confirms the heartbeat; its content is not looked at.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Sends a fixed line with no id and leaves the event queue untouched. Success means the line was
// written, not that the engine has stopped, so the caller must watch for its end separately.
std::expected<void, childproc::WriteError> send_shutdown(EngineChannel& sidecar, Clock& clock,
                                                         const Timings& timings) {
  return sidecar.write_line(kShutdownLine, clock, clock.steady_now() + timings.engine_shutdown_write);
}

}  // namespace sorvin
