// Times a windowed program's start-up as a person sees it: from exec to the first fully painted picture of
// its window (a settled screen, not one colour), looking at the screen every 10 ms. With --memory it then
// reads the program's own resident memory (its web processes are processes of their own and are not counted)
// with the window shown, closes the window as a window manager does and reads it again once the window is
// hidden and a settling time has passed.
//   startup_probe TITLE [--memory] -- PROGRAM [ARGS...]
// Prints one line: "ms=<exec to painted>" and, with --memory, " shown_kib=<rss> hidden_kib=<rss>".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "real_window/x_desktop.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Memory is read this long after the window was shown or hidden, for the heap to settle.
constexpr auto kSettle = 5s;

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool painted(const sorvin::test::Picture& p) {
  if (p.empty()) return false;
  for (int y = 0; y < p.height; ++y) {
    bool black = true;
    for (int x = 0; x < p.width && black; ++x) black = p.at(x, y) == sorvin::test::Rgb{};
    if (black) return false;
  }
  for (const auto& px : p.pixels) {
    if (px != p.pixels.front()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_probe TITLE [--memory] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string title = argv[1];
  bool memory = false;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
  }
  if (i + 1 >= argc) return 2;
  std::vector<char*> command(argv + i + 1, argv + argc);
  command.push_back(nullptr);

  sorvin::test::XDesktop desktop;
  if (!desktop.connected()) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const auto started = Steady::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(command[0], command.data());
    _exit(127);
  }
  const auto deadline = started + 120s;
  auto window = desktop.wait_for_window(title, deadline);
  int status = 1;
  if (!window) {
    std::fprintf(stderr, "no window titled %s\n", title.c_str());
  } else {
    sorvin::test::Picture last;
    std::chrono::milliseconds took{-1};
    while (Steady::now() < deadline) {
      sorvin::test::Picture now = desktop.capture(*window);
      if (painted(now) && now == last) {
        // Painted when first seen, one look before this one.
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started) - 10ms;
        break;
      }
      last = std::move(now);
      std::this_thread::sleep_for(10ms);
    }
    std::printf("ms=%lld", static_cast<long long>(took.count()));
    if (memory && took.count() >= 0) {
      std::this_thread::sleep_for(kSettle);
      const long shown = resident_kib(pid);
      desktop.request_close(*window);
      desktop.pump_until([&] { return !desktop.viewable(*window); }, Steady::now() + 30s);
      std::this_thread::sleep_for(kSettle);
      std::printf(" shown_kib=%ld hidden_kib=%ld", shown, resident_kib(pid));
    }
    std::printf("\n");
    status = took.count() >= 0 ? 0 : 1;
  }
  kill(pid, SIGTERM);
  int child_status = 0;
  waitpid(pid, &child_status, 0);
  return status;
}
