/*
 * Reads this process's path and arguments from /proc, starts another program with posix_spawn, and
 * runs a function on a joined pthread. A failed spawn or thread start comes back as a value
 * holding the system's text for the error number.
 */
#include "shell/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/threads.hpp"

extern char** environ;

namespace sorvin::shell {

namespace {

std::string errno_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Lives on the stack of run_on_thread_with_stack, whose join keeps it and the body alive until the
// thread is done and makes `failed` readable afterwards.
struct ThreadArgs {
  std::string name;
  const std::function<void()>* body;
  bool failed = true;
};

void* thread_main(void* raw) {
  auto* args = static_cast<ThreadArgs*>(raw);
  set_current_thread_name(args->name);
  // Set only after the body's call, so a body left by an exception keeps it false and counts as
  // failed.
  bool returned = false;
  run_in_failure_boundary(args->name, [&] {
    (*args->body)();
    returned = true;
  });
  args->failed = !returned;
  return nullptr;
}

}  // namespace

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::vector<std::string> current_launch_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "app\0--x\0" gives "app" and "--x", and an empty argument is kept
  // as an empty string. If the file can't be read, the list is empty.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

std::expected<pid_t, std::string> spawn_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // Two spare places: one for the program's path when `args` is empty, one for the closing null.
  argv.reserve(args.size() + 2);
  std::string program_text = program.string();
  if (args.empty()) argv.push_back(program_text.data());
  // The pointers borrow from `args` and `program_text`, so neither may change before posix_spawn
  // returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) return std::unexpected(errno_text(err));
  // The new program starts as a fresh one would: nothing blocked, nothing ignored (we ignore SIGPIPE).
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored above.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // The error is the return value, not errno. The path is used as given, with no PATH search.
  const int err = posix_spawn(&pid, program_text.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(errno_text(err));
  return pid;
}

std::expected<ThreadOutcome, ThreadStartError> run_on_thread_with_stack(std::string_view name,
                                                                        std::size_t stack_bytes,
                                                                        const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0)
    return std::unexpected(ThreadStartError{err, errno_text(err)});
  // A size the system refuses, such as one below its minimum, ends here before any thread exists.
  if (int err = pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(ThreadStartError{err, errno_text(err)});
  }
  ThreadArgs args{std::string(name), &body};
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, thread_main, &args);
  // The attributes matter only while the thread is created, so they can go before the join, on
  // success and failure alike.
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(ThreadStartError{err, errno_text(err)});
  pthread_join(thread, nullptr);
  return args.failed ? ThreadOutcome::Failed : ThreadOutcome::Returned;
}

}  // namespace sorvin::shell
