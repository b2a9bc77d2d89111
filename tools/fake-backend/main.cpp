// fake-backend [--approve-after SECONDS | --manual] [--state FILE] [port]: serves the stand-in backend on
// 127.0.0.1 (port 54321 by default, the build's default backend address; 0 for a free one) until interrupted,
// after printing its URL. It is the run command's demo: it accepts the pairing code "123456" (again once no
// worker is paired), holds a resume a paired worker downloads into its kit, has a handful of demo picks
// naming that resume queued for the first pulls, and approves each hold SECONDS after it opens (60 by
// default, time to look at the held card; --manual leaves every decision to the control routes), recording
// the decisions and receipts for the control routes to show. With --state it keeps the account in FILE (its
// owner's alone, written before each reply goes out) and takes it up again at the next start, so a worker
// paired before stays paired.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "backend.hpp"
#include "fake_backend.hpp"

namespace {

std::optional<long> number(const char* text, long max) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > max) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr, "usage: fake-backend [--approve-after SECONDS | --manual] [--state FILE] [port]\n");
  return 2;
}

// The account kept on disk: read once at start, written whole (through a temporary file and a rename, so a
// kill mid-write leaves the last whole copy) whenever it changed.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The saved account; null when there is none or it cannot be read as JSON.
  sorvin::fake::Json load() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    auto saved = sorvin::fake::Json::parse(text.str(), nullptr, false);
    return saved.is_discarded() ? sorvin::fake::Json(nullptr) : saved;
  }

  void save(const sorvin::fake::Json& account) {
    const std::string text = account.dump();
    std::lock_guard lock(mu_);
    if (text == last_) return;
    const std::filesystem::path temporary = path_.string() + ".tmp";
    if (!write_private(temporary, text)) {
      std::fprintf(stderr, "fake-backend: could not write %s\n", temporary.c_str());
      return;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path_, error);
    if (error) {
      std::fprintf(stderr, "fake-backend: could not replace %s: %s\n", path_.c_str(),
                   error.message().c_str());
      return;
    }
    last_ = text;
  }

 private:
  // The account holds the demo's tokens and lockbox keys: the file is its owner's alone from its creation,
  // whatever the umask; a temporary file left by an earlier run (of any mode) is replaced, never reused.
  static bool write_private(const std::filesystem::path& path, const std::string& text) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0 && ok;
  }

  const std::filesystem::path path_;
  std::mutex mu_;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 54321;
  std::optional<std::chrono::milliseconds> approve_after = std::chrono::seconds{60};
  std::optional<std::filesystem::path> state_path;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--manual") {
      approve_after.reset();
    } else if (arg == "--state") {
      if (i + 1 == argc || *argv[i + 1] == '\0') return usage();
      state_path = argv[++i];
    } else if (arg == "--approve-after") {
      if (i + 1 == argc) return usage();
      const auto seconds = number(argv[++i], 86'400);
      if (!seconds) {
        std::fprintf(stderr, "fake-backend: not a number of seconds: %s\n", argv[i]);
        return 2;
      }
      approve_after = std::chrono::seconds{*seconds};
    } else if (!port_given && !arg.starts_with("-")) {
      const auto value = number(argv[i], 65535);
      if (!value) {
        std::fprintf(stderr, "fake-backend: not a port: %s\n", argv[i]);
        return 2;
      }
      port = static_cast<int>(*value);
      port_given = true;
    } else {
      return usage();
    }
  }

  // Block the stop signals before the serving threads start, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fake = sorvin::fake::FakeBackend::start(port);
  if (!fake) {
    std::fprintf(stderr, "fake-backend: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // The worker sends SORVIN_ANON_KEY when it is set, else the build's key; so does the gateway check here.
  const char* key = std::getenv("SORVIN_ANON_KEY");
  fake->set_publishable_key(key != nullptr ? key : SORVIN_BUILTIN_ANON_KEY);
  sorvin::fake::MainRoad::Options road_options;
  road_options.rearm_code_when_unpaired = true;  // "123456" pairs again once the worker unpaired
  sorvin::fake::BackOffice::Options office_options;
  office_options.approve_after = approve_after;
  auto backend = sorvin::fake::install_backend(*fake, road_options, office_options);
  std::optional<StateFile> state_file;
  bool restored = false;
  if (state_path) {
    state_file.emplace(*state_path);
    const sorvin::fake::Json saved = state_file->load();
    restored = !saved.is_null() && backend->restore(saved);
    if (!restored && std::filesystem::exists(*state_path)) {
      std::fprintf(stderr, "fake-backend: %s holds no whole account; starting a new one\n",
                   state_path->c_str());
    }
  }
  // The account holds a resume (its bytes downloadable) and the demo picks name it. The run command's
  // engine parks the second and third with a question (tools/stand-in-engine/demo-scenario.json).
  backend->add_demo_resume();
  if (!restored) {
    int n = 0;
    for (const char* company :
         {"Acme Robotics", "Globex", "Initech", "Blue Harbor Labs", "Pinecrest Health"}) {
      backend->road->push_pick(backend->demo_pick("demo-pick-" + std::to_string(++n), company));
    }
  }
  if (state_file) {
    state_file->save(backend->snapshot());
    fake->on_answered([&](const sorvin::fake::RecordedRequest&) { state_file->save(backend->snapshot()); });
  }
  std::printf("%s\n", fake->url().c_str());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  backend->stop();  // held long polls end at once
  fake->stop();
  if (state_file) state_file->save(backend->snapshot());  // the approvals given since the last request
  return 0;
}
