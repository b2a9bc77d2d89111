/*
 * Checks the line protocol spoken with the engine in both directions, then the requests built on
 * it. Commands become one JSON line with a fixed member order; incoming lines are parsed into
 * events or refused. For requests, a scripted channel takes the engine's place and queues its
 * answer inside the write call, so the answer is there before the request starts to wait. Time
 * comes from a fake clock that the tests advance themselves, so long budgets run out without real
 * waiting.
 */
#include "sidecar/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "logging/redact.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

using namespace std::chrono_literals;

// --- command lines ---

TEST(CommandLine, ShutdownLineIsTheFixedThirtyBytes) {
  // The size counts the newline: 29 bytes of JSON plus one. The last check ties the constant to
  // what the serializer writes.
  EXPECT_EQ(kShutdownLine, "{\"id\":\"bye\",\"cmd\":\"shutdown\"}\n");
  EXPECT_EQ(kShutdownLine.size(), 30u);
  EngineCommand c = EngineCommand::named("shutdown");
  c.id = "bye";
  EXPECT_EQ(serialize_command(c).view(), kShutdownLine);
}

TEST(CommandLine, PingHoldsOnlyIdAndCmd) {
  EngineCommand c = EngineCommand::named("ping");
  c.id = "0b7e5a4e-2d6f-4c1a-9c3e-5f1a2b3c4d5e";
  EXPECT_EQ(serialize_command(c).view(), R"({"id":"0b7e5a4e-2d6f-4c1a-9c3e-5f1a2b3c4d5e","cmd":"ping"})"
                                         "\n");
}

// Includes an empty link_bank, a map and a password that needs escaping. The log test further down
// searches for this token and password literally, so change them together.
EngineCommand full_hold() {
  EngineCommand c = EngineCommand::named("hold");
  c.id = "i";
  c.job = EngineJob{"Acme", "Engineer", "https://jobs.example.test/1", "workday", {"t1"}, {}, "apply"};
  c.shots_dir = "/d/shots/p1";
  c.profile_dir = "/d/browser-profile-0";
  c.cdp_port = 9433;
  c.resume_path = "/r/cv.docx";
  c.resume_pdf_path = "/r/cv.pdf";
  c.hold_seconds = 1200;
  c.llm = EngineLlm{"https://api.example.test", "anon", SecretString(std::string_view("dt-7f3a9c"))};
  // A Json null counts as set and is written as null, whereas a member never assigned is left out
  // of the line.
  c.identity = Json(nullptr);
  // Given as b then a, but std::map keeps its keys sorted, so the expected line has a before b.
  c.bank_by_key = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  c.auto_mode = false;
  c.portal = EnginePortalLogin{"jobs.example.test", "me", SecretString(std::string_view("p\"w\x01"))};
  return c;
}

TEST(CommandLine, HoldWritesEveryMemberInTheFixedOrder) {
  EXPECT_EQ(
      serialize_command(full_hold()).view(),
      R"({"id":"i","cmd":"hold","job":{"company":"Acme","title":"Engineer","url":"https://jobs.example.test/1",)"
      R"("ats":"workday","approved_texts":["t1"],"link_bank":[],"mode":"apply"},"shots_dir":"/d/shots/p1",)"
      R"("profile_dir":"/d/browser-profile-0","cdp_port":9433,"resume_path":"/r/cv.docx",)"
      R"("resume_pdf_path":"/r/cv.pdf","hold_seconds":1200,)"
      R"("llm":{"api_base":"https://api.example.test","anon_key":"anon","device_token":"dt-7f3a9c"},)"
      R"("identity":null,"bank_by_key":{"a":"1","b":"2"},"auto_mode":false,)"
      R"("portal":{"host":"jobs.example.test","username":"me","password":"p\"w\u0001"}})"
      "\n");
}

// Members are assigned in another order than they are written, reason before hold_id for example,
// so the output order must come from the serializer.
TEST(CommandLine, OtherCommandsInGlobalKeyOrder) {
  EngineCommand a = EngineCommand::named("abandon");
  a.id = "i";
  a.reason = "the reviewer skipped it";
  a.hold_id = "h";
  EXPECT_EQ(serialize_command(a).view(),
            R"({"id":"i","cmd":"abandon","hold_id":"h","reason":"the reviewer skipped it"})"
            "\n");
  EngineCommand h = EngineCommand::named("heartbeat");
  h.id = "i";
  h.seconds = -5;
  h.hold_id = "h";
  EXPECT_EQ(serialize_command(h).view(), R"({"id":"i","cmd":"heartbeat","hold_id":"h","seconds":-5})"
                                         "\n");
  EngineCommand e = EngineCommand::named("edits");
  e.id = "i";
  e.hold_id = "h";
  e.edits = Json(nullptr);
  EXPECT_EQ(serialize_command(e).view(), R"({"id":"i","cmd":"edits","hold_id":"h","edits":null})"
                                         "\n");
  EngineCommand w = EngineCommand::named("wall_code");
  w.id = "i";
  w.code = "123456";
  w.hold_id = "h";
  EXPECT_EQ(serialize_command(w).view(), R"({"id":"i","cmd":"wall_code","hold_id":"h","code":"123456"})"
                                         "\n");
}

// --- event lines ---

TEST(EventLine, ProtocolLinesAndTheirMembers) {
  auto e = parse_event(R"({"id":"x","type":"progress","step":3,"of":12,"label":"contact","extra":[1]})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "x");
  EXPECT_EQ(e->type, "progress");
  EXPECT_EQ(e->step, 3u);
  EXPECT_EQ(e->of, 12u);
  EXPECT_EQ(e->label, "contact");

  // Null reads as absent for the optional members. A missing id becomes an empty string, but an id
  // given as null is refused in the next test.
  auto nulls =
      parse_event(R"({"type":"result","result":null,"code":null,"step":null,"of":null,"label":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->id, "");
  EXPECT_FALSE(nulls->result);
  EXPECT_FALSE(nulls->code);
  EXPECT_FALSE(nulls->step);
  EXPECT_FALSE(nulls->label);

  // Repeated keys are refused at the top level but not inside result, where the last value wins,
  // so a is 2. The blank after the closing brace is accepted.
  auto dup_inside = parse_event(R"({"type":"result","result":{"a":1,"a":2}} )");
  ASSERT_TRUE(dup_inside);
  EXPECT_EQ((*dup_inside->result)["a"], 2);

  EXPECT_TRUE(parse_event(R"({"type":"ready","step":4294967295})"));

  // Members the protocol does not name are read past, duplicates inside them included; a result of any kind.
  auto skipped =
      parse_event(R"({"type":"log","extra":{"a":{"a":1,"a":[2,{"b":null}]}},"result":"done","id":"y"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->id, "y");
  EXPECT_EQ(*skipped->result, "done");
  auto list = parse_event(R"({"result":[1,{"a":1,"a":3}],"type":"result"})");
  ASSERT_TRUE(list);
  EXPECT_EQ(dump_json(*list->result), R"([1,{"a":3}])");
  // Builds 40 ignored members, m0 to m39. Their names still have to be tracked, because a second
  // m3 makes the line invalid although neither value is used.
  std::string many = R"({"type":"log")";
  for (int i = 0; i < 40; ++i) many += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_TRUE(parse_event(many + "}"));
  EXPECT_FALSE(parse_event(many + R"(,"m3":0})")) << "a repeated member among many";
}

// Covers text that is not one complete JSON object, a missing, null or non-string type, members of
// the wrong kind or range, repeated top-level names even when the member is ignored, further text
// after the object, and a byte that is not valid UTF-8.
TEST(EventLine, NonProtocolLines) {
  for (const char* line : {
           "",
           "garbage",
           "[]",
           R"("type")",
           R"({"id":"x"})",
           R"({"type":null})",
           R"({"type":1})",
           R"({"id":null,"type":"result"})",
           R"({"type":"progress","step":-1})",
           R"({"type":"progress","step":1.5})",
           R"({"type":"progress","of":4294967296})",
           R"({"type":"error","code":5})",
           R"({"type":"pong","label":true})",
           R"({"type":"result","type":"result"})",
           R"({"id":"a","type":"result","id":"a"})",
           R"({"type":"result"} x)",
           R"({"type":"result"}{"type":"result"})",
           "{\"type\":\"result\",\"label\":\"\xff\"}",
           R"({"type":"log","extra":1,"extra":[2]})",
           R"({"type":"log","code":{}})",
           R"({"type":"log","step":[1]})",
           R"({"type":"log","label":["a"]})",
           R"({"type":"log","result":{"a":1},"result":null})",
           R"({"type":"log","extra":[1})",
       }) {
    EXPECT_FALSE(parse_event(line)) << line;
  }
  // The length is passed explicitly because a C string would end at the NUL: 14 bytes of object,
  // the NUL and two more make 17.
  EXPECT_FALSE(parse_event(std::string_view("{\"type\":\"log\"}\0{}", 17))) << "a NUL byte after the object";
}

// A missing code falls back to E_ADAPTER_FAILED, but an empty one was sent by the engine and is
// returned as it is.
TEST(EventLine, ErrorCode) {
  EXPECT_EQ(engine_error_code(*parse_event(R"({"type":"error","code":"E_PAGE_GONE"})")), "E_PAGE_GONE");
  EXPECT_EQ(engine_error_code(*parse_event(R"({"type":"error"})")), "E_ADAPTER_FAILED");
  EXPECT_EQ(engine_error_code(*parse_event(R"({"type":"error","code":""})")), "");
}

// Pins the default budgets. A name that is not a command, such as the event type log, yields no
// budget rather than a default.
TEST(Budgets, EveryCommandHasItsBudget) {
  Timings t;
  EXPECT_EQ(command_budget(t, "hold"), 900s);
  EXPECT_EQ(command_budget(t, "submit"), 600s);
  EXPECT_EQ(command_budget(t, "abandon"), 120s);
  EXPECT_EQ(command_budget(t, "heartbeat"), 30s);
  EXPECT_EQ(command_budget(t, "wall_abandon"), 60s);
  EXPECT_EQ(command_budget(t, "wall_code"), 180s);
  EXPECT_EQ(command_budget(t, "edits"), 180s);
  EXPECT_EQ(command_budget(t, "handoff_status"), 5s);
  EXPECT_EQ(command_budget(t, "focus_handoff"), 10s);
  EXPECT_EQ(command_budget(t, "ping"), 20s);
  EXPECT_EQ(command_budget(t, "shutdown"), 1s);
  EXPECT_FALSE(command_budget(t, "log"));
}

// --- requests against an in-memory engine on a fake clock ---

// Answers each written line through `respond`, which sees the parsed command and may queue events.
class ScriptedChannel : public EngineChannel {
 public:
  // Runs inside write_line on the thread of the request, so its events are queued before the write
  // returns.
  std::function<void(const Json& command, EventQueue& q)> respond;
  std::optional<childproc::WriteError> write_failure;
  std::vector<std::string> written;

  std::expected<void, childproc::WriteError> write_line(std::string_view line, Clock&, SteadyTime) override {
    written.emplace_back(line);
    if (write_failure) return std::unexpected(*write_failure);
    // The last byte is the newline that ends a command, so it is cut off before parsing.
    if (respond) respond(*parse_json(line.substr(0, line.size() - 1)), queue);
    return {};
  }
  EventQueue& events() override { return queue; }
  EventQueue queue;
};

Event ev(std::string id, std::string type) {
  Event e;
  e.id = std::move(id);
  e.type = std::move(type);
  return e;
}

// Everything queued, in order (the queue is never waited on while empty).
std::vector<Event> drain(EventQueue& q) {
  std::vector<Event> out;
  while (q.queued() > 0) out.push_back(q.pop_until(real_clock(), real_clock().steady_now() + 1h).event);
  return out;
}

// Uses step as a serial number, so a test can tell which events of a flood were kept.
Event numbered(std::string type, std::uint32_t n) {
  Event e = ev("", std::move(type));
  e.step = n;
  return e;
}

// When the queue is full, progress goes before other events, and among other events the oldest
// goes. In the second case steps run from 0 to 2 * kCap - 1, so step kCap is the oldest left. In
// the third, the log numbered kCap pushes out progress 0 and logs 1 to kCap remain. In the last,
// six events of 4 MiB arrive and the newest four, steps 2 to 5, stay.
TEST(EventQueueCap, AFloodWhileNobodyReadsIsCappedProgressFirst) {
  constexpr std::uint32_t kCap = kMaxQueuedEvents;
  struct Case {
    const char* name;
    std::function<void(EventQueue&)> flood;
    std::size_t queued;
    std::vector<std::string> first_types;  // of the events left, oldest first
    std::uint32_t first_step;              // step of the oldest left
  };
  const Case cases[] = {
      {"progress_flood_keeps_the_answer",
       [](EventQueue& q) {
         q.push(numbered("result", 0));
         for (std::uint32_t i = 1; i <= 3 * kCap; ++i) q.push(numbered("progress", i));
       },
       kCap,
       {"result", "progress"},
       0},
      {"other_events_lose_the_oldest",
       [](EventQueue& q) {
         for (std::uint32_t i = 0; i < 2 * kCap; ++i) q.push(numbered("log", i));
       },
       kCap,
       {"log"},
       kCap},
      {"progress_goes_before_anything_else",
       [](EventQueue& q) {
         q.push(numbered("progress", 0));
         for (std::uint32_t i = 1; i <= kCap; ++i) q.push(numbered("log", i));
         q.push(numbered("progress", kCap + 1));  // no room and nothing but other events: dropped
       },
       kCap,
       {"log"},
       1},
      {"bytes_are_capped_too",
       [](EventQueue& q) {
         for (std::uint32_t i = 0; i < 6; ++i) q.push(numbered("log", i), 4u * 1024 * 1024);
       },
       4,
       {"log"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    EventQueue q;
    c.flood(q);
    EXPECT_EQ(q.queued(), c.queued);
    const std::vector<Event> left = drain(q);
    ASSERT_GE(left.size(), c.first_types.size());
    for (std::size_t i = 0; i < c.first_types.size(); ++i) EXPECT_EQ(left[i].type, c.first_types[i]);
    EXPECT_EQ(left[0].step, c.first_step);
    // The whole flood gives one log line, though the first case loses 2 * kCap + 1 events.
    EXPECT_EQ(logs.count("the engine sent events faster than they were read; some were dropped"), 1);
  }
}

// Each callback advances the clock by one second and queues the next step. Step 1 is seen at 0 s
// and step 10 at 9 s; the clock then stands at 10 s, and step 11 stays unreported although it is
// queued. If progress extended the deadline, the request would never end.
TEST(EngineRequest, ProgressNeverMovesTheDeadline) {
  FakeClock clock;
  ScriptedChannel ch;
  std::string id;
  auto progress = [&](std::uint32_t step) {
    Event p = ev(id, "progress");
    p.step = step;
    p.of = 100;
    ch.queue.push(p);
  };
  ch.respond = [&](const Json& c, EventQueue&) {
    id = c["id"].get<std::string>();
    progress(1);
  };
  // The engine reports one step per second, for ever.
  std::vector<std::uint32_t> steps;
  const SteadyTime start = clock.steady_now();
  auto r = engine_request(ch, clock, EngineCommand::named("hold"), 10s,
                          [&](std::uint32_t step, std::uint32_t, const std::string&) {
                            steps.push_back(step);
                            clock.advance(1s);
                            progress(step + 1);
                          });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineFailure::TimedOut);
  EXPECT_EQ(r.error().message, kBudgetSpent);
  EXPECT_EQ(steps.size(), 10u);
  EXPECT_EQ(clock.steady_now() - start, 10s);
}

// The old answer lies in front of the new one, which is queued during the write. The queue must be
// emptied before the write, because doing it afterwards would throw away the fresh answer too.
TEST(EngineRequest, EventsQueuedBeforeTheSendAreDropped) {
  FakeClock clock;
  ScriptedChannel ch;
  Event stale = ev("", "result");
  stale.result = Json("stale answer of an earlier request");
  ch.queue.push(stale);
  ch.respond = [&](const Json& c, EventQueue& q) {
    Event e = ev(c["id"].get<std::string>(), "result");
    e.result = Json("fresh");
    q.push(e);
  };
  auto r = engine_request(ch, clock, EngineCommand::named("submit"), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("fresh"));
}

TEST(EngineRequest, FreshUuidPerRequest) {
  FakeClock clock;
  ScriptedChannel ch;
  ch.respond = [](const Json& c, EventQueue& q) { q.push(ev(c["id"].get<std::string>(), "pong")); };
  ASSERT_TRUE(engine_request(ch, clock, EngineCommand::named("ping"), 1s));
  ASSERT_TRUE(engine_request(ch, clock, EngineCommand::named("ping"), 1s));
  ASSERT_EQ(ch.written.size(), 2u);
  auto id0 = (*parse_json(ch.written[0].substr(0, ch.written[0].size() - 1)))["id"].get<std::string>();
  auto id1 = (*parse_json(ch.written[1].substr(0, ch.written[1].size() - 1)))["id"].get<std::string>();
  EXPECT_NE(id0, id1);
  // Guards the index below. In the 8-4-4-4-12 form of a UUID, character 14 opens the third group
  // and holds the version, 4 for a random one.
  ASSERT_EQ(id0.size(), 36u);
  EXPECT_EQ(id0[14], '4');
}

// Nothing advances the clock or queues an event here, so a request that kept waiting after a
// failed write would hang.
TEST(EngineRequest, WriteFailuresEndTheRequestAtOnce) {
  FakeClock clock;
  ScriptedChannel ch;
  ch.write_failure = childproc::WriteError{childproc::WriteFailure::Failed, EPIPE, "Broken pipe"};
  auto r = engine_request(ch, clock, EngineCommand::named("hold"), 900s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineFailure::SendFailed);
  EXPECT_EQ(r.error().os_error, EPIPE);
  EXPECT_EQ(r.error().message, "Broken pipe");

  // A write that runs out of time is reported as a spent budget, not with the channel's own text.
  ch.write_failure = childproc::WriteError{childproc::WriteFailure::TimedOut, ETIMEDOUT, "timed out"};
  r = engine_request(ch, clock, EngineCommand::named("hold"), 900s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kBudgetSpent);
}

// An error with the right id neither answers the ping nor ends the wait, as error_then_pong shows.
// Events with a missing or foreign id are passed over, and a closed queue gives the same kNoPong
// message as a timeout.
TEST(EnginePing, OnlyAnExactIdResultOrPongAnswers) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id, EventQueue&)> answer;
    bool answered;
  };
  const Case cases[] = {
      {"pong_with_id", [](const std::string& id, EventQueue& q) { q.push(ev(id, "pong")); }, true},
      {"null_result_with_id", [](const std::string& id, EventQueue& q) { q.push(ev(id, "result")); }, true},
      {"pong_without_id", [](const std::string&, EventQueue& q) { q.push(ev("", "pong")); }, false},
      {"error_with_id", [](const std::string& id, EventQueue& q) { q.push(ev(id, "error")); }, false},
      {"foreign_result", [](const std::string&, EventQueue& q) { q.push(ev("other", "result")); }, false},
      {"error_then_pong",
       [](const std::string& id, EventQueue& q) {
         q.push(ev(id, "error"));
         q.push(ev(id, "pong"));
       },
       true},
      {"closed", [](const std::string&, EventQueue& q) { q.close(); }, false},
  };
  Timings t;
  t.engine_ping_budget = 20s;
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedChannel ch;
    ch.respond = [&](const Json& cmd, EventQueue& q) {
      EXPECT_EQ(cmd.size(), 2u);  // id and cmd only
      c.answer(cmd["id"].get<std::string>(), q);
    };
    // Makes time pass while engine_ping waits. It advances only when a sleeper is waiting, so four
    // steps of 5 s use up the 20 s budget, and the 50 ms limit lets the loop notice a stop
    // request. Being declared after the clock, the jthread is stopped and joined before the clock
    // is destroyed.
    std::jthread ticker([&](std::stop_token st) {
      while (!st.stop_requested()) {
        if (clock.wait_for_sleepers(1, 50ms)) clock.advance(5s);
      }
    });
    auto r = engine_ping(ch, clock, t);
    EXPECT_EQ(r.has_value(), c.answered) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message, kNoPong) << c.name;
    }
  }
}

// The capture has to exist before the request starts, or it would miss what the request logs.
TEST(EngineRequest, SecretsNeverReachTheLog) {
  test::LogCapture logs;
  FakeClock clock;
  ScriptedChannel ch;
  ch.respond = [](const Json& c, EventQueue& q) {
    Event e = ev(c["id"].get<std::string>(), "result");
    e.result = Json::object();
    q.push(e);
  };
  ASSERT_TRUE(engine_request(ch, clock, full_hold(), 1s));
  logs.expect_never_contains("p\"w");
  logs.expect_never_contains("dt-7f3a9c");
}

// The text is redacted inside the write, while the request is still under way, so the password
// must be known to the redactor before the line is sent.
TEST(EngineRequest, AJobSitePasswordIsMaskedWhileTheRequestRuns) {
  FakeClock clock;
  ScriptedChannel ch;
  EngineCommand hold = full_hold();
  hold.portal->password = SecretString(std::string_view("opaque pw 77"));
  std::string crash_text;
  ch.respond = [&](const Json& c, EventQueue& q) {
    // What a crash at this moment would record.
    crash_text = redact_text("engine failed after login with 'opaque pw 77'");
    Event e = ev(c["id"].get<std::string>(), "result");
    e.result = Json::object();
    q.push(e);
  };
  ASSERT_TRUE(engine_request(ch, clock, std::move(hold), 1s));
  EXPECT_EQ(crash_text, "engine failed after login with '[redacted]'");
}

}  // namespace
}  // namespace sorvin
