// The panel state's build and write: what the state lock is held for (the build) against what runs after it
// is released (the write). One state with 5 held forms, 50 queued picks and 50 needs-you rows. Each
// iteration times build + write and the write alone of the same snapshot, in alternating order, so machine
// load falls on both alike; `vs_write` is (build + write) over the write alone, and the reported time is
// build + write.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "panel/panel_builder.hpp"
#include "panel/panel_state.hpp"
#include "state/app_state.hpp"

namespace {

using namespace sorvin;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const SysTime kNow{1'800'000'000s};

PullPick pick(const std::string& id, const std::string& mode = "fill") {
  PullPick p;
  p.pick_id = id;
  p.job = PullJob{"Company " + id, "Senior Backend Engineer", "https://jobs.example/" + id, "greenhouse"};
  p.mode = mode;
  return p;
}

AppState busy_state() {
  BackendClient client("http://127.0.0.1:9", std::string("anon"), std::make_shared<HttpClient>(Timings{}));
  client.set_device_token(SecretString(std::string_view("dt_0123456789abcdef")));
  AppState s(default_config(), std::move(client), SteadyTime{});
  s.config.onboarding_seen = true;
  s.offline = false;
  s.phase = kPhaseFilling;
  s.activity_company = "Company f";
  s.current_label = "Senior Backend Engineer";
  s.status_line = "step 3 of 7, Work history";
  s.fill_progress = 3.0f / 7.0f;
  for (int i = 0; i < 5; ++i) {
    HeldPick held;
    held.pick = pick("held-" + std::to_string(i));
    held.expires_at = kNow + std::chrono::seconds(120 * (5 - i));
    if (i == 2) held.code_expires_at = kNow + 90s;
    s.held_picks.emplace(held.pick.pick_id, held);
  }
  for (int i = 0; i < 50; ++i) s.pick_queue.push_back(QueuedPick{pick("queued-" + std::to_string(i), i % 10 == 0 ? "handoff" : "fill")});
  for (int i = 0; i < 50; ++i) {
    NeedsYouRow row;
    row.pick_id = "parked-" + std::to_string(i);
    row.company = "Company " + row.pick_id;
    row.title = "Staff Engineer";
    row.url = "https://acme.wd5.myworkdayjobs.com/en-US/jobs/" + std::to_string(i);
    row.park_reason = i % 5 == 0 ? "account_wall" : "needs_answer";
    row.reason_text = "We need one answer from you";
    row.parked_at = "2027-01-15T06:12:00Z";
    row.question_text = "Are you willing to relocate to one of our offices?";
    row.kind = i % 2 == 0 ? "single_select" : "text";
    row.options = std::vector<ParkOption>{{"yes", "Yes"}, {"no", "No"}, {"maybe", "Open to discussing it"}};
    row.question_id = "q-" + std::to_string(i);
    s.needs_you_rows.push_back(std::move(row));
  }
  for (int i = 0; i < 30; ++i) {
    s.today_rows.push_back(LogRow{"3b1c2d9e-0000-4000-8000-" + std::to_string(100000000000 + i), "9:07a",
                                  "Submitted \u00B7 Company " + std::to_string(i), LogMark::receipt});
  }
  s.resume_kit.push_back(ResumeRendition{"r1", "Resume.pdf", 4, std::string(64, 'a'), "pdf", false, ""});
  s.pulled_once = true;
  return s;
}

void BM_BuildAndWrite(benchmark::State& bench) {
  const AppState s = busy_state();
  PanelDisk disk;
  disk.chrome_found = true;
  disk.kit_has_file = true;
  disk.kit_sha256s.insert(std::string(64, 'a'));
  const PanelState prebuilt = build_panel_state(s, kNow, disk);
  double both_total = 0;
  double write_total = 0;
  bool both_first = true;
  for (auto _ : bench) {
    double both_time = 0;
    double write_time = 0;
    for (int round = 0; round < 2; ++round) {
      const auto start = Steady::now();
      if ((round == 0) == both_first) {
        std::string text = serialize_panel_state(build_panel_state(s, kNow, disk));
        benchmark::DoNotOptimize(text);
        both_time = std::chrono::duration<double>(Steady::now() - start).count();
      } else {
        std::string text = serialize_panel_state(prebuilt);
        benchmark::DoNotOptimize(text);
        write_time = std::chrono::duration<double>(Steady::now() - start).count();
      }
    }
    both_first = !both_first;
    both_total += both_time;
    write_total += write_time;
    bench.SetIterationTime(both_time);
  }
  bench.counters["vs_write"] = write_total > 0 ? both_total / write_total : 0;
}
BENCHMARK(BM_BuildAndWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same snapshot written through the JSON library's tree, as `get_state` replies: what the push's direct
// text saves.
void BM_WriteThroughTheTree(benchmark::State& bench) {
  const AppState s = busy_state();
  PanelDisk disk;
  disk.chrome_found = true;
  const PanelState prebuilt = build_panel_state(s, kNow, disk);
  for (auto _ : bench) {
    std::string text = dump_json(panel_state_json(prebuilt));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteThroughTheTree)->Unit(benchmark::kMicrosecond);

void BM_WriteOnly(benchmark::State& bench) {
  const AppState s = busy_state();
  PanelDisk disk;
  disk.chrome_found = true;
  const PanelState prebuilt = build_panel_state(s, kNow, disk);
  for (auto _ : bench) {
    std::string text = serialize_panel_state(prebuilt);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMicrosecond);

// The build alone: the time the state lock is held for.
void BM_BuildOnly(benchmark::State& bench) {
  const AppState s = busy_state();
  PanelDisk disk;
  disk.chrome_found = true;
  for (auto _ : bench) {
    PanelState out = build_panel_state(s, kNow, disk);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
