// The whole worker on real threads: start-up as the program runs it (the setup step starts every background
// task), a recording shell with the build's staged engine layout as its resource folder, the stand-in engine
// scripted per test, the in-process fake backend on loopback as one account, an in-memory credential store
// holding the device token the fake handed out at pairing, and short timings. Tests wait for what the worker
// does (a request the backend received, a record on disk, a change of the shared state), never for a guessed
// time; every wait has a generous bound that only fails a test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/device.hpp"
#include "api/http.hpp"
#include "app/startup.hpp"
#include "backend.hpp"
#include "common/json.hpp"
#include "common/threads.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/notices.hpp"
#include "fake_backend.hpp"
#include "hold_cache/held_picks.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "kit_files/kit_files.hpp"
#include "road_timings.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "support/eventually.hpp"
#include "support/fake_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_power_request.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"
#include "support/tracked_helpers.hpp"

namespace sorvin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Json;

// The bound of every wait: far above what a loaded two-core machine needs, so reaching it means a fault.
inline constexpr std::chrono::milliseconds kRoadBound = 60s;
inline constexpr std::string_view kAnonKey = "anon-key-roads";

// Polls `done` (cheap reads only) until it holds or the bound passes; true when it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kRoadBound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The command lines the stand-in engines recorded in `record`, by command name (every command when it is
// empty), in the order sent (every engine of a test appends to the same record).
inline std::vector<Json> engine_commands(const fs::path& record, std::string_view cmd) {
  std::vector<Json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    const Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object() || !entry.contains("line")) continue;
    const Json command = Json::parse(entry["line"].get<std::string>(), nullptr, false);
    if (command.is_object() && (cmd.empty() || command.value("cmd", "") == cmd)) out.push_back(command);
  }
  return out;
}

// The program's own spawner (a thread per task), watched: which tasks ended by themselves.
class WatchedSpawner final : public Spawner {
 public:
  bool spawn(std::string name, Task task) override {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mu_);
      tasks_.emplace_back(name, done);
    }
    return inner_.spawn(std::move(name), [task = std::move(task), done](std::stop_token stop) {
      task(std::move(stop));
      done->store(true);
    });
  }
  // Whether every task of that name has ended (false when none was started).
  bool ended(std::string_view name) const {
    std::lock_guard lock(mu_);
    bool any = false;
    for (const auto& [task, done] : tasks_) {
      if (task != name) continue;
      if (!done->load()) return false;
      any = true;
    }
    return any;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> tasks_;
  ThreadSpawner inner_;  // last: joined before the records go
};

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_.data_dir());
    fake_ = fake::FakeBackend::start();
    ASSERT_NE(fake_, nullptr);
    fake_->set_publishable_key(std::string(kAnonKey));
    fake::MainRoad::Options road;
    road.max_pull_hold = 200ms;
    fake::BackOffice::Options office;
    office.max_decision_hold = 200ms;
    office.approve_after = approve_after_;
    backend_ = fake::install_backend(*fake_, road, office);

    // Paired once through the fake's pairing route; start-up reads the token from the credential store.
    BackendClient pairing(fake_->url(), std::string(kAnonKey), std::make_shared<HttpClient>(Timings{}));
    auto paired = post_pair(pairing, "123456", "roads-desk");
    ASSERT_TRUE(paired.has_value());
    device_token_ = paired->device_token;
    store_->put(kWorkerService, kDeviceTokenAccount,
                issued_credential_value(fake_->url(), device_token_).view());

    // The browser the engine drives is already downloaded; one resume file is in the kit.
    fs::create_directories(temp_.data_dir() / "ms-playwright" / "chromium-1140");
    std::ofstream(temp_.data_dir() / "ms-playwright" / "chromium-1140" / "INSTALLATION_COMPLETE");
    fs::create_directories(resume_kit_dir());
    std::ofstream(resume_kit_dir() / "cv.pdf", std::ios::binary) << "%PDF-1.4 the applicant's resume";
    resume_sha_ = *sha256_of_file(resume_kit_dir() / "cv.pdf");

    config_ = default_config();
    config_.api_base = fake_->url();
    config_.anon_key = std::string(kAnonKey);
    config_.keep_awake = false;
    config_.max_holds = 2;
    // 3600 / pace whole seconds: no pause between fills unless a test sets one.
    config_.pace_per_hour = 36000;
    config_.pace_chosen_here = true;
  }

  void TearDown() override {
    if (HasFailure() || std::getenv("ROADS_DUMP")) {
      // The worker's own account of what happened, for a failure report (ROADS_DUMP=1: every run).
      const auto lines = logs_.lines();
      const std::size_t from = lines.size() > 400 ? lines.size() - 400 : 0;
      for (std::size_t i = from; i < lines.size(); ++i)
        std::fprintf(stderr, "worker log: %s\n", lines[i].c_str());
    }
    stop_worker();
    if (backend_) backend_->stop();
    if (fake_) fake_->stop();
    store_->release();
    helpers_.join_all();
    if (!device_token_.empty()) logs_.expect_never_contains(device_token_);
  }

  // Starts the worker over the data directory (config.json written from `config_`, the engines following
  // `scenario_`), as the program does.
  void start_worker() {
    ASSERT_FALSE(runtime_) << "the worker already runs";
    save_config(config_);
    write_scenario();
    auto started = launch_worker();
    ASSERT_TRUE(started.has_value()) << "start-up failed with " << started.error();
    runtime_ = std::move(*started);
  }

  // The start-up alone, over the data directory as it is: the runtime, or the exit code it ended with.
  std::expected<std::unique_ptr<Runtime>, int> launch_worker() {
    RunDeps deps;
    deps.launch_args = {"sorvin-worker"};
    deps.credentials = store_;
    deps.keychain_helpers = helpers_.starter();
    deps.power = std::make_shared<RecordingPowerRequest>();
    deps.make_shell = [this](const AppContext&) {
      auto shell = std::make_unique<RecordingShell>();
      shell->set_resource_dir(fs::path(STAGED_RESOURCE_DIR));
      shell_ = shell.get();
      RecordingShell* raw = shell.get();
      return ShellParts{std::move(shell), [raw] { return raw->request_exit_from_system(); }};
    };
    // The runtime owns the spawner, so its tasks are joined before the App goes; the test only looks.
    auto spawner = std::make_shared<WatchedSpawner>();
    tasks_ = spawner.get();
    deps.spawner = spawner;
    deps.timings = timings_;
    deps.build_http_client = road_http_client(authorities_);
    deps.process.exit = [this](int code) {
      std::lock_guard lock(mu_);
      exit_codes_.push_back(code);
    };
    deps.process.relaunch = [](const std::vector<std::string>&) {};
    deps.watch_exit_signals = false;
    return sorvin::start_worker(deps);
  }

  // The worker's own shutdown (the tray's "Quit"), then its tasks stopped and joined, as the process end
  // would stop them.
  void stop_worker() {
    if (!runtime_) return;
    runtime_->shutdown->shutdown_task(false);
    runtime_.reset();
    shell_ = nullptr;
    tasks_ = nullptr;
  }

  void restart_worker() {
    stop_worker();
    start_worker();
  }

  App& app() { return *runtime_->app; }
  StateGuard state() { return app().state->lock(); }

  // Engines started from now on follow `scenario_`.
  void write_scenario() { std::ofstream(scenario_path_) << dump_json(scenario_); }

  // A pick in the backend's shape whose resume is the kit's file.
  Json pick(const std::string& pick_id, const std::string& company = "Acme",
            const std::string& mode = "fill") {
    Json p = fake::MainRoad::demo_pick(pick_id, company, mode);
    p["resume_renditions"] = Json::array(
        {{{"id", "r1"}, {"name", "cv.pdf"}, {"version", 1}, {"sha256", resume_sha_}, {"format", "pdf"}}});
    return p;
  }
  void offer(Json p) { backend_->road->push_pick(std::move(p)); }

  // d1 (auto mode) is filled and submitted, every attempt of its receipt fails, and the worker stops with the
  // receipt kept on disk. Returns the pick as offered.
  Json submit_with_receipt_kept() {
    timings_.pending_receipt_retry = std::chrono::hours(1);  // the kept receipt waits for the restart
    fake_->script("POST", endpoint("worker-receipt"), fake::Reply::close_connection(), -1);
    start_worker();
    Json p1 = pick("d1", "Initrode");
    p1["auto_mode"] = true;
    offer(p1);
    EXPECT_TRUE(wait_until([&] { return bodies_for("worker-receipt", "d1").size() >= kMaxAttempts; }));
    EXPECT_EQ(engine_lines("submit").size(), 1u);
    stop_worker();
    return p1;
  }

  static std::string endpoint(std::string_view path) { return "/functions/v1/" + std::string(path); }
  // The JSON bodies the backend received on a worker endpoint, oldest first.
  std::vector<Json> bodies(std::string_view path) const {
    std::vector<Json> out;
    for (const auto& r : fake_->requests_to("POST", endpoint(path))) out.push_back(r.json());
    return out;
  }
  // Those of them that name `pick_id`.
  std::vector<Json> bodies_for(std::string_view path, std::string_view pick_id) const {
    std::vector<Json> out;
    for (Json& b : bodies(path)) {
      if (b.is_object() && b.value("pick_id", "") == pick_id) out.push_back(std::move(b));
    }
    return out;
  }
  // The pick ids the backend was told about in acknowledgements.
  std::set<std::string> acked_ids() const { return as_set(backend_->road->acked_pick_ids()); }

  std::vector<Json> engine_lines(std::string_view cmd) const { return engine_commands(record_path_, cmd); }
  // Those for the job of `pick_id` (the command names its job by the posting's link).
  std::vector<Json> engine_lines_for(std::string_view cmd, std::string_view pick_id) const {
    const std::string url = "https://jobs.example.com/" + std::string(pick_id);
    std::vector<Json> out;
    for (Json& line : engine_lines(cmd)) {
      if (line.contains("job") && line["job"].value("url", "") == url) out.push_back(std::move(line));
    }
    return out;
  }

  // What is on disk: held_picks.json by hold id, and the picks of pending_receipts.json.
  std::set<std::string> held_on_disk() const {
    std::set<std::string> ids;
    for (const auto& [hold_id, held] : load_held_picks(held_picks_path())) ids.insert(hold_id);
    return ids;
  }
  Json pending_receipts_on_disk() const {
    std::ifstream in(temp_.data_dir() / "pending_receipts.json");
    if (!in) return Json::array();
    return Json::parse(in, nullptr, false);
  }
  Json kept_parks_on_disk() const {
    std::ifstream in(temp_.data_dir() / "pending_parks.json");
    if (!in) return Json::array();
    return Json::parse(in, nullptr, false);
  }

  // The stand-in engines alive now (their environment names this test's record).
  std::vector<pid_t> live_engines() const {
    std::vector<pid_t> out;
    const std::string mark = "STANDIN_ENGINE_RECORD=" + record_path_.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream env(entry.path() / "environ", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (text.find(mark + '\0') == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (!process_gone(pid)) out.push_back(pid);
    }
    return out;
  }

  // The backend's hold of `pick_id` (the newest when there are several); empty when none was opened.
  std::string backend_hold_of(std::string_view pick_id) const {
    std::string found;
    for (const std::string& id : backend_->office->hold_ids()) {
      if (backend_->office->hold(id).value("pick_id", "") == pick_id) found = id;
    }
    return found;
  }
  // The person's decision on the pick's hold, as the phone sends it.
  void decide(std::string_view pick_id, const std::string& status) {
    const Json hold = backend_->office->hold(backend_hold_of(pick_id));
    ASSERT_TRUE(hold.is_object()) << "no hold for " << pick_id;
    backend_->office->push_decision({{"hold_id", hold["hold_id"]},
                                     {"pick_id", hold["pick_id"]},
                                     {"status", status},
                                     {"expires_at", hold["expires_at"]},
                                     {"refill_count", hold["refill_count"]},
                                     {"decided", true}});
  }
  bool has_notice(NoticeKind kind) {
    auto s = state();
    return std::any_of(s->notices.begin(), s->notices.end(), [&](const Notice& n) { return n.kind == kind; });
  }
  std::set<std::string> keys_of(const std::vector<Json>& bodies) const {
    std::set<std::string> keys;
    for (const Json& b : bodies) keys.insert(b.value("idempotency_key", ""));
    return keys;
  }

  static std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

  ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  TempDataDir temp_;
  fs::path scenario_path_ = temp_.path() / "scenario.json";
  fs::path record_path_ = temp_.path() / "engine-record.jsonl";
  ScopedEnv scenario_env_{"STANDIN_ENGINE_SCENARIO", scenario_path_.string()};
  ScopedEnv record_env_{"STANDIN_ENGINE_RECORD", record_path_.string()};
  // A pulled pick is acknowledged at the first acknowledgement cycle that sees it waiting.
  ScopedEnv ack_idle_{"SORVIN_ACK_IDLE_SECS", "0"};
  LogCapture logs_{log::Level::Debug};

  Timings timings_ = road_timings();
  // The person's approval this long after each hold opens; unset: only the test decides.
  std::optional<std::chrono::milliseconds> approve_after_;
  Config config_;
  Json scenario_ = Json::object();
  std::string resume_sha_;
  std::string device_token_;
  // The certificate authorities the worker trusts instead of the system's (a test's https server), or none.
  std::string authorities_;

  std::unique_ptr<fake::FakeBackend> fake_;
  std::unique_ptr<fake::Backend> backend_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  TrackedHelpers helpers_;
  std::unique_ptr<Runtime> runtime_;
  RecordingShell* shell_ = nullptr;
  WatchedSpawner* tasks_ = nullptr;
  std::mutex mu_;
  std::vector<int> exit_codes_;
};

}  // namespace sorvin::test
