#include "childproc/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace sorvin::childproc {
namespace {

// A blocked write or wait re-reads the clock at least this often, so an injected clock that is advanced
// by a test is noticed.
constexpr auto kWaitSlice = std::chrono::milliseconds{100};

std::string os_text(int err) {
  return std::system_category().message(err);
}

// Moves `fd` above the standard streams, so the child's dup2 calls cannot clobber one pipe with another
// (possible when the worker itself runs with a closed standard stream).
bool lift_fd(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int high = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (high < 0) return false;
  fd.reset(high);
  return true;
}

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::pair<UniqueFd, UniqueFd> p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift_fd(p.first) || !lift_fd(p.second)) return std::unexpected(errno);
  return p;
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};
}

// Everything the forked child needs, prepared before fork so the child allocates nothing.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program = nullptr;
  int stdio_fds[3] = {-1, -1, -1};  // -1: inherit
  int error_fd = -1;
  pid_t parent = 0;
  bool die_with_worker = true;
  std::optional<rlim_t> address_space;
  int max_fd = 1024;
  sigset_t empty_mask{};
  struct sigaction default_action {};
};

// What runs in the child before its exec is left out of the sanitizers: on a stack they do not know, in the
// worker's memory, their bookkeeping would be the worker's.
#define SORVIN_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))

SORVIN_CHILD_SIDE [[noreturn]] void child_fail(int error_fd, int err) {
  // Best effort: the parent reads the errno, or EOF means exec succeeded.
  [[maybe_unused]] ssize_t n = write(error_fd, &err, sizeof err);
  _exit(127);
}

SORVIN_CHILD_SIDE void close_other_fds(int keep, int max_fd) {
  // close_range first; the loop over a precomputed limit is the fallback for old kernels.
  bool done = true;
  if (keep > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0) done = false;
  if (done && syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0) done = false;
  if (done) return;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) close(fd);
  }
}

// Runs in the child, in the worker's memory until its exec: only async-signal-safe calls from here to exec.
SORVIN_CHILD_SIDE [[noreturn]] void run_child(const ChildPlan& plan) {
  setpgid(0, 0);
  if (plan.die_with_worker) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.error_fd, errno);
    // The worker may have died between fork and prctl; then nobody would send the signal.
    if (getppid() != plan.parent) _exit(127);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &plan.default_action, nullptr);
  }
  sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio_fds[target];
    if (fd < 0) continue;
    if (dup2(fd, target) < 0) child_fail(plan.error_fd, errno);
  }
  if (plan.address_space) {
    const rlimit limit{*plan.address_space, *plan.address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) child_fail(plan.error_fd, errno);
  }
  close_other_fds(plan.error_fd, plan.max_fd);
  execve(plan.program, plan.argv.data(), plan.envp.data());
  child_fail(plan.error_fd, errno);
}

#if !defined(__SANITIZE_THREAD__)
// The child's own stack while it shares the worker's memory, from the clone to its exec: the few calls above.
constexpr std::size_t kChildStackBytes = 64 * 1024;

SORVIN_CHILD_SIDE int child_entry(void* plan) {
  run_child(*static_cast<const ChildPlan*>(plan));
}
#endif

std::expected<ChildProcess, SpawnError> fail(int err) {
  return std::unexpected(SpawnError{err, os_text(err)});
}

}  // namespace

struct ChildProcessFactory {
  static std::expected<ChildProcess, SpawnError> spawn_now(const SpawnSpec& spec) {
    ChildProcess out;
    // Never a lookup on PATH, whose empty entries mean the current folder, nor a path relative to it: the
    // folder the worker was started from may be another user's.
    if (!spec.program.starts_with('/')) {
      return std::unexpected(SpawnError{EINVAL, "\"" + spec.program + "\" is not an absolute path"});
    }
    Environment env = apply_env_edits(spec.base_env ? *spec.base_env : current_environment(), spec.env_edits);
    const std::string& program = spec.program;

    std::vector<std::string> args;
    args.reserve(spec.args.size() + 1);
    args.push_back(spec.program);
    args.insert(args.end(), spec.args.begin(), spec.args.end());

    ChildPlan plan;
    plan.program = program.c_str();
    for (auto& a : args) plan.argv.push_back(a.data());
    plan.argv.push_back(nullptr);
    for (auto& e : env) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
    plan.parent = getpid();
    plan.die_with_worker = spec.die_with_worker;
    if (spec.address_space_limit) plan.address_space = static_cast<rlim_t>(*spec.address_space_limit);
    long open_max = sysconf(_SC_OPEN_MAX);
    plan.max_fd = open_max > 0 ? static_cast<int>(std::min<long>(open_max, 1 << 20)) : 1024;
    sigemptyset(&plan.empty_mask);
    plan.default_action.sa_handler = SIG_DFL;
    sigemptyset(&plan.default_action.sa_mask);

    // child ends kept here until the fork; parent ends go into `out`
    UniqueFd child_ends[3];
    UniqueFd parent_ends[3];
    const Stdio modes[3] = {spec.in, spec.out, spec.err};
    for (int i = 0; i < 3; ++i) {
      switch (modes[i]) {
        case Stdio::Inherit:
          break;
        case Stdio::Null: {
          UniqueFd null_fd(open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
          if (!null_fd.valid() || !lift_fd(null_fd)) return fail(errno);
          child_ends[i] = std::move(null_fd);
          break;
        }
        case Stdio::Pipe: {
          auto p = make_pipe();
          if (!p) return fail(p.error());
          if (i == 0) {
            child_ends[i] = std::move(p->first);
            parent_ends[i] = std::move(p->second);
          } else {
            child_ends[i] = std::move(p->second);
            parent_ends[i] = std::move(p->first);
          }
          break;
        }
      }
      plan.stdio_fds[i] = child_ends[i].get();
    }
    auto error_pipe = make_pipe();
    if (!error_pipe) return fail(error_pipe.error());
    plan.error_fd = error_pipe->second.get();

    // The child runs in the worker's memory until its exec, this thread waiting (as posix_spawn does), rather
    // than in a copy: copying the page tables of a worker with the web view's libraries mapped took tens of
    // milliseconds of a core a child, at start-up beside the panel's first picture. No handler of the
    // worker's may run in it meanwhile: every signal is blocked around the clone, and the child sets each to
    // its default before it takes them again.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps its books in the worker's memory and cannot tell a child sharing it from the
    // launching thread: under it the child gets a copy.
    const pid_t pid = fork();
    if (pid < 0) return fail(errno);
    if (pid == 0) run_child(plan);
#else
    std::unique_ptr<char[]> stack(new (std::nothrow) char[kChildStackBytes]);
    if (!stack) return fail(ENOMEM);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid =
        clone(child_entry, stack.get() + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return fail(clone_error);
#endif

    // Both sides set the group, so the parent can signal the group as soon as fork returns.
    setpgid(pid, pid);
    for (auto& fd : child_ends) fd.reset();
    error_pipe->second.reset();

    int child_errno = 0;
    ssize_t n;
    do {
      n = read(error_pipe->first.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
    }

    out.pid_ = pid;
    out.pidfd_.reset(static_cast<int>(
        syscall(SYS_pidfd_open, pid, 0)));  // may fail on old kernels: waits fall back to polling waitid
    if (parent_ends[0].valid()) {
      int flags = fcntl(parent_ends[0].get(), F_GETFL);
      if (flags >= 0) fcntl(parent_ends[0].get(), F_SETFL, flags | O_NONBLOCK);
    }
    out.stdin_ = std::move(parent_ends[0]);
    out.stdout_ = std::move(parent_ends[1]);
    out.stderr_ = std::move(parent_ends[2]);
    return out;
  }
};

namespace {

// The one thread every child is forked from. It lives as long as the process, so PR_SET_PDEATHSIG fires
// only when the worker itself ends.
class Launcher {
 public:
  Launcher() : thread_([this] { run(); }) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;
  ~Launcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  std::expected<ChildProcess, SpawnError> spawn(const SpawnSpec& spec) {
    Job job{&spec, std::nullopt, false};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnSpec* spec;
    std::optional<std::expected<ChildProcess, SpawnError>> result;
    bool done = false;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      auto r = ChildProcessFactory::spawn_now(*job->spec);
      lock.lock();
      job->result.emplace(std::move(r));
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

Launcher& launcher() {
  static Launcher instance;
  return instance;
}

int poll_ms(std::chrono::nanoseconds left) {
  auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(left, kWaitSlice));
  return static_cast<int>(std::max<std::int64_t>(ms.count(), 0));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> env_value(const Environment& env, std::string_view name) {
  for (const auto& entry : env) {
    std::string_view e(entry);
    if (e.size() > name.size() && e.substr(0, name.size()) == name && e[name.size()] == '=') {
      return std::string(e.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

Environment apply_env_edits(Environment env, const std::vector<EnvEdit>& edits) {
  for (const auto& edit : edits) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > edit.name.size() && entry.compare(0, edit.name.size(), edit.name) == 0 &&
             entry[edit.name.size()] == '=';
    });
    if (edit.op == EnvEdit::Op::Set) env.push_back(edit.name + "=" + edit.value);
  }
  return env;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = other.reaped_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release_all();
}

void ChildProcess::release_all() {
  stdin_.reset();
  if (pid_ > 0 && !reaped_) {
    kill_group();
    reap();
  }
  stdout_.reset();
  stderr_.reset();
  pidfd_.reset();
  pid_ = -1;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid and group id stay ours until it is reaped.
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    status_ = ExitStatus{false, -1};
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = status_from_siginfo(info);
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_until(Clock& clock, SteadyTime deadline) {
  for (;;) {
    if (auto s = try_wait()) return s;
    auto left = deadline - clock.steady_now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      poll(&p, 1, poll_ms(left));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds{10}));
    }
  }
}

UniqueFd ChildProcess::exit_watch() const {
  if (!pidfd_.valid()) return UniqueFd();
  return UniqueFd(fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

void ChildProcess::kill_group() {
  if (pid_ <= 0 || reaped_) return;
  if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::reap() {
  if (pid_ <= 0) return ExitStatus{false, -1};
  if (reaped_) return status_.value_or(ExitStatus{false, -1});
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == 0 && !status_) status_ = status_from_siginfo(info);
  return status_.value_or(ExitStatus{false, -1});
}

std::expected<ChildProcess, SpawnError> spawn_child(const SpawnSpec& spec) {
  ignore_sigpipe();
  return launcher().spawn(spec);
}

std::expected<void, WriteError> write_all_until(int fd, std::string_view bytes, Clock& clock,
                                                SteadyTime deadline) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      return std::unexpected(WriteError{WriteFailure::Failed, err, os_text(err)});
    }
    auto left = deadline - clock.steady_now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(WriteError{WriteFailure::TimedOut, ETIMEDOUT, os_text(ETIMEDOUT)});
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, poll_ms(left));
  }
  return {};
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace sorvin::childproc
