// The reading hot paths against the JSON library's own ordered parse of the same input. Each iteration times
// both, in alternating order, so machine load falls on both alike; the `vs_library` counter is our time over
// the library's (1.0 is parity), and the reported time is ours alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/picks.hpp"
#include "api/queue_state.hpp"
#include "common/json.hpp"
#include "sidecar/protocol.hpp"

namespace {

using Steady = std::chrono::steady_clock;

// Runs the two callables once each per iteration and reports through SetIterationTime, so a
// benchmark built on it has to be registered with UseManualTime; otherwise the library's half
// would count in the reported time too. Both callables must keep their results alive themselves
// with DoNotOptimize, since nothing is returned here.
template <class Ours, class Library>
void interleaved(benchmark::State& state, Ours ours, Library library) {
  double ours_total = 0;
  double library_total = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_time = 0;
    double library_time = 0;
    for (int round = 0; round < 2; ++round) {
      const auto start = Steady::now();
      // With ours_first true, round 0 compares true with true and runs ours, and round 1 compares
      // false with true and runs the library. After the flip, round 0 runs the library and round 1
      // ours. Either way each side runs exactly once.
      if ((round == 0) == ours_first) {
        ours();
        ours_time = std::chrono::duration<double>(Steady::now() - start).count();
      } else {
        library();
        library_time = std::chrono::duration<double>(Steady::now() - start).count();
      }
    }
    ours_first = !ours_first;
    ours_total += ours_time;
    library_total += library_time;
    state.SetIterationTime(ours_time);
  }
  // A ratio of the summed times, so a slow iteration weighs by its length, unlike a mean of
  // per-iteration ratios. The test avoids dividing by zero when no library time was gathered.
  state.counters["vs_library"] = library_total > 0 ? ours_total / library_total : 0;
}

// Only the pick id, company and url vary with n, so picks differ in length only by the digits of
// n. The 64 letters match the length of a SHA-256 in hex.
std::string pick_json(int n) {
  const std::string id = std::to_string(n);
  return R"({"pick_id":"pick-)" + id +
         R"(","record_version":3,"auto_mode":false,"mode":"fill",)"
         R"("job":{"company":"Acme )" +
         id + R"(","title":"Backend Engineer","url":"https://jobs.example/)" + id +
         R"(","ats":"workday"},)"
         R"("approved_texts":["I have built payment systems for six years.","Remote from Berlin works for me."],)"
         R"("link_bank":["https://portfolio.example/a","https://code.example/b"],)"
         R"("identity":{"first_name":"Ada","last_name":"Example","email":"ada@example.org","phone":"+49 30 1234567",)"
         R"("city":"Berlin","country":"DE"},)"
         R"("bank_by_key":{"salary":"85000","notice":"3 months","visa":"no","relocate":"yes","start":"2027-02-01"},)"
         R"("resume_renditions":[{"id":"r1","name":"Main","version":4,"sha256":")" +
         std::string(64, 'a') + R"(","format":"pdf"}]})";
}

// The comma goes before every pick but the first, so the array stays valid JSON for any count, and
// zero picks give an empty one.
std::string pull_reply(int picks) {
  std::string out = R"({"picks":[)";
  for (int i = 0; i < picks; ++i) {
    if (i > 0) out += ',';
    out += pick_json(i);
  }
  return out + R"(],"tasks":[],"lockbox_pending":0,"server_now":"2026-03-01T09:30:00Z"})";
}

// Only expired_holds grows with rows; refill_count cycles through 0 to 3.
std::string state_document(int rows) {
  std::string out =
      R"({"paused":false,"pace_profile":"steady","auto_mode":true,"held_count":2,)"
      R"("quiet_hours":{"start":"22:00","end":"07:00","timezone":"Europe/Berlin"},)"
      R"("ats_hold_windows":{"workday":{"window_seconds":600,"stateless":true}},"expired_holds":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) out += ',';
    out += R"({"hold_id":"hold-)" + std::to_string(i) + R"(","pick_id":"pick-)" + std::to_string(i) +
           R"(","refill_count":)" + std::to_string(i % 4) + "}";
  }
  return out + R"(],"poll_interval_seconds":20})";
}

std::vector<std::string> progress_lines(int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    lines.push_back(R"({"id":"c0ffee-)" + std::to_string(i % 7) + R"(","type":"progress","step":)" +
                    std::to_string(i % 12 + 1) + R"(,"of":12,"label":"Filling the work history section"})");
  }
  return lines;
}

void BM_PullReply(benchmark::State& state) {
  const std::string text = pull_reply(static_cast<int>(state.range(0)));
  const sorvin::JsonParseRules rules = sorvin::PullResponse::json_rules();
  interleaved(
      state, [&] { benchmark::DoNotOptimize(sorvin::parse_json(text, rules)); },
      [&] { benchmark::DoNotOptimize(sorvin::Json::parse(text)); });
  // Counts the text once per iteration, although two parses read it, because only ours is in the
  // reported time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PullReply)->Arg(1)->Arg(5)->Arg(100)->UseManualTime();

// The strict read and the record reader together, as a pull reply is handled.
void BM_PullReplyRecords(benchmark::State& state) {
  const std::string text = pull_reply(static_cast<int>(state.range(0)));
  const sorvin::JsonParseRules rules = sorvin::PullResponse::json_rules();
  interleaved(
      state,
      [&] {
        // The record building falls on our side only, so vs_library here compares parse plus
        // records with a bare parse.
        auto doc = sorvin::parse_json(text, rules);
        benchmark::DoNotOptimize(sorvin::PullResponse::from_json(*doc));
      },
      [&] { benchmark::DoNotOptimize(sorvin::Json::parse(text)); });
}
BENCHMARK(BM_PullReplyRecords)->Arg(1)->Arg(5)->Arg(100)->UseManualTime();

void BM_ProgressLines(benchmark::State& state) {
  // One iteration reads the whole batch: a reported 1 ms means 100 ns a line.
  const std::vector<std::string> lines = progress_lines(10'000);
  interleaved(
      state,
      [&] {
        for (const std::string& line : lines) benchmark::DoNotOptimize(sorvin::parse_event(line));
      },
      [&] {
        for (const std::string& line : lines) benchmark::DoNotOptimize(sorvin::Json::parse(line));
      });
}
BENCHMARK(BM_ProgressLines)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StateDocument(benchmark::State& state) {
  const std::string text = state_document(50);
  const sorvin::JsonParseRules rules = sorvin::StateResponse::json_rules();
  interleaved(
      state, [&] { benchmark::DoNotOptimize(sorvin::parse_json(text, rules)); },
      [&] { benchmark::DoNotOptimize(sorvin::Json::parse(text)); });
}
BENCHMARK(BM_StateDocument)->UseManualTime();

}  // namespace
