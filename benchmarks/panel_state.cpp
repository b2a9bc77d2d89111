// The panel state's build and write: what the state lock is held for (the build) against what runs after it
// is released (the write, and the reply `get_state` reads back from the text). One state with 5 held forms,
// 50 queued picks, 50 needs-you rows and 30 journal rows serves every case but the growth. A push builds into
// the snapshot of the push before it, as the running worker does; `FirstPush` is one with none before it.
#include "panel/panel_state.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "panel/panel_builder.hpp"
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

// The busy state: 5 held forms, `queued` queued picks, `parked` needs-you rows and `journal` rows of today's
// journal.
AppState busy_state(int queued = 50, int parked = 50, int journal = 30) {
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
  for (int i = 0; i < queued; ++i)
    s.pick_queue.push_back(QueuedPick{pick("queued-" + std::to_string(i), i % 10 == 0 ? "handoff" : "fill")});
  for (int i = 0; i < parked; ++i) {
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
  for (int i = 0; i < journal; ++i) {
    s.today_rows.push_back(LogRow{"3b1c2d9e-0000-4000-8000-" + std::to_string(100000000000 + i), "9:07a",
                                  "Submitted \u00B7 Company " + std::to_string(i), LogMark::receipt});
  }
  s.resume_kit.push_back(ResumeRendition{"r1", "Resume.pdf", 4, std::string(64, 'a'), "pdf", false, ""});
  s.pulled_once = true;
  return s;
}

// The busy state, the disk as the builder sees it and the snapshot built from them.
class PanelStateBench : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    state_ = std::make_unique<AppState>(busy_state());
    disk_.chrome_found = true;
    disk_.kit_has_file = true;
    disk_.kit_sha256s.insert(std::string(64, 'a'));
    snapshot_ = build_panel_state(*state_, kNow, disk_);
    kept_ = snapshot_;
  }
  void TearDown(const benchmark::State&) override { state_.reset(); }

 protected:
  PanelState build() const { return build_panel_state(*state_, kNow, disk_); }
  // Built into the last push's snapshot.
  const PanelState& build_into_kept() {
    build_panel_state(*state_, kNow, disk_, kept_);
    return kept_;
  }

  std::unique_ptr<AppState> state_;
  PanelDisk disk_;
  PanelState snapshot_;
  PanelState kept_;
};

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The build alone: the time the state lock is held for.
BENCHMARK_DEFINE_F(PanelStateBench, BuildOnly)(benchmark::State& bench) {
  for (auto _ : bench) benchmark::DoNotOptimize(build_into_kept());
}
BENCHMARK_REGISTER_F(PanelStateBench, BuildOnly)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(PanelStateBench, WriteOnly)(benchmark::State& bench) {
  std::size_t bytes = 0;
  for (auto _ : bench) {
    std::string text = serialize_panel_state(snapshot_);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK_REGISTER_F(PanelStateBench, WriteOnly)->Unit(benchmark::kMicrosecond);

// A whole push (build into the last snapshot, write) against the write alone of the same snapshot, in
// alternating order so machine load falls on both alike. The reported time is the push; `vs_write` is the
// push over the write alone (the build adds under 50 % below 1.5).
BENCHMARK_DEFINE_F(PanelStateBench, BuildAndWrite)(benchmark::State& bench) {
  double both_total = 0;
  double write_total = 0;
  bool both_first = true;
  for (auto _ : bench) {
    double both_time = 0;
    double write_time = 0;
    for (int round = 0; round < 2; ++round) {
      const auto start = Steady::now();
      if ((round == 0) == both_first) {
        std::string text = serialize_panel_state(build_into_kept());
        benchmark::DoNotOptimize(text);
        both_time = seconds_since(start);
      } else {
        std::string text = serialize_panel_state(snapshot_);
        benchmark::DoNotOptimize(text);
        write_time = seconds_since(start);
      }
    }
    both_first = !both_first;
    both_total += both_time;
    write_total += write_time;
    bench.SetIterationTime(both_time);
  }
  bench.counters["vs_write"] = write_total > 0 ? both_total / write_total : 0;
}
BENCHMARK_REGISTER_F(PanelStateBench, BuildAndWrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A push with no snapshot before it (the first, and `get_state`'s): build, write, the snapshot let go.
BENCHMARK_DEFINE_F(PanelStateBench, FirstPush)(benchmark::State& bench) {
  for (auto _ : bench) {
    std::string text = serialize_panel_state(build());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK_REGISTER_F(PanelStateBench, FirstPush)->Unit(benchmark::kMicrosecond);

// The whole push as the state grows, to 1,000 rows of each list: the cost per row stays the same (the fitted
// complexity is linear, its `rms` the spread around the line).
BENCHMARK_DEFINE_F(PanelStateBench, Growth)(benchmark::State& bench) {
  const int rows = static_cast<int>(bench.range(0));
  state_ = std::make_unique<AppState>(busy_state(rows, rows, rows));
  kept_ = build();
  for (auto _ : bench) {
    std::string text = serialize_panel_state(build_into_kept());
    benchmark::DoNotOptimize(text);
  }
  bench.SetComplexityN(bench.range(0));
}
BENCHMARK_REGISTER_F(PanelStateBench, Growth)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// `get_state`'s reply after the lock: the text, read back into the JSON value.
BENCHMARK_DEFINE_F(PanelStateBench, ReplyReadBack)(benchmark::State& bench) {
  for (auto _ : bench) {
    auto reply = parse_json(serialize_panel_state(snapshot_));
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK_REGISTER_F(PanelStateBench, ReplyReadBack)->Unit(benchmark::kMicrosecond);

// The disk look each push makes before the build: the kit folder, and Chrome while the sign-in nudge can
// show (argument 1) or not once the person has seen it (0).
void BM_PanelDiskLook(benchmark::State& bench) {
  const bool chrome_matters = bench.range(0) != 0;
  for (auto _ : bench) benchmark::DoNotOptimize(look_at_panel_disk(chrome_matters));
}
BENCHMARK(BM_PanelDiskLook)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
