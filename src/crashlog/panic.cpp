#include "crashlog/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/threads.hpp"
#include "crashlog/crash_marker.hpp"
#include "crashlog/log_target.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kNonStringPayload = "panic with a non-string payload";

// ---- the handler chain and the stack capture ----

struct HandlerSlot {
  std::mutex mu;
  std::shared_ptr<const PanicHandler> handler;
};

// Never destroyed: a failure during exit still finds its handler.
HandlerSlot& handler_slot() {
  static auto* slot = new HandlerSlot{{}, std::make_shared<const PanicHandler>(&default_panic_report)};
  return *slot;
}

std::atomic<StackCapture*> g_capture{nullptr};

StackCapture& current_capture() {
  static auto* glibc = new GlibcStackCapture();
  StackCapture* injected = g_capture.load(std::memory_order_acquire);
  return injected != nullptr ? *injected : *glibc;
}

// Lines as the log tail splits them: at LF, a CR before the LF dropped, no empty line after a final LF.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// "name+0x1f at module [0x...]" from glibc's "module(name+0x1f) [0x...]", with the name demangled.
std::string render_frame(const char* symbol, void* address) {
  if (symbol == nullptr) return fmt::format("?? [{}]", address);
  const std::string_view s(symbol);
  const std::size_t open = s.find('(');
  const std::size_t close = s.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(s);
  const std::string_view module = s.substr(0, open);
  const std::string_view inside = s.substr(open + 1, close - open - 1);
  const std::size_t plus = inside.find('+');
  const std::string mangled(inside.substr(0, plus));
  const std::string_view offset = plus == std::string_view::npos ? "" : inside.substr(plus);
  std::string name = mangled.empty() ? std::string("??") : mangled;
  if (!mangled.empty()) {
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) name = demangled;
    std::free(demangled);
  }
  return fmt::format("{}{} at {} [{}]", name, offset, module, address);
}

// ---- the fatal-signal path: only async-signal-safe calls from here to the end of the section ----

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalFrames = 24;

// Fixed at installation, so the handler allocates nothing.
char g_sig_marker_path[4096];
char g_sig_tmp_path[4096 + 32];
std::atomic<bool> g_sig_entered{false};
std::atomic<void (*)() noexcept> g_last_words{nullptr};

void run_last_words() {
  if (auto* cleanup = g_last_words.load()) cleanup();
}
char g_sig_text[16 * 1024];
alignas(16) char g_alt_stack[64 * 1024];

struct SigBuf {
  char* p = g_sig_text;
  char* const end = g_sig_text + sizeof g_sig_text;
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && p < end; ++i) *p++ = s[i];
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_dec(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) put("0", 1);
    while (n > 0) put(&digits[--n], 1);
  }
  void put_hex(std::uintptr_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = kHex[v & 0xf];
      v >>= 4;
    } while (v != 0);
    put("0x", 2);
    while (n > 0) put(&digits[--n], 1);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, without the C library's time functions.
void put_time(SigBuf& b) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long days = ts.tv_sec / 86400;
  long long secs = ts.tv_sec % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  b.put_dec(static_cast<unsigned long long>(year), 4);
  b.put("-");
  b.put_dec(static_cast<unsigned long long>(month), 2);
  b.put("-");
  b.put_dec(static_cast<unsigned long long>(day), 2);
  b.put("T");
  b.put_dec(static_cast<unsigned long long>(secs / 3600), 2);
  b.put(":");
  b.put_dec(static_cast<unsigned long long>(secs / 60 % 60), 2);
  b.put(":");
  b.put_dec(static_cast<unsigned long long>(secs % 60), 2);
  const long nanos = ts.tv_nsec;
  if (nanos != 0) {
    b.put(".");
    if (nanos % 1'000'000 == 0) {
      b.put_dec(static_cast<unsigned long long>(nanos / 1'000'000), 3);
    } else if (nanos % 1'000 == 0) {
      b.put_dec(static_cast<unsigned long long>(nanos / 1'000), 6);
    } else {
      b.put_dec(static_cast<unsigned long long>(nanos), 9);
    }
  }
  b.put("+00:00");
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void write_signal_marker(int sig) {
  void* frames[kSignalFrames];
  const int n = backtrace(frames, kSignalFrames);  // warmed up at installation, so it does not allocate

  SigBuf b;
  b.put("{\n  \"when\": \"");
  put_time(b);
  b.put("\",\n  \"app_version\": \"");
  b.put(kAppVersion.data(), kAppVersion.size());
  b.put("\",\n  \"os\": \"");
  b.put(kCrashOs.data(), kCrashOs.size());
  b.put("\",\n  \"kind\": \"panic\",\n  \"message\": \"fatal signal ");
  b.put_dec(static_cast<unsigned long long>(sig));
  b.put(" (");
  b.put(signal_name(sig));
  b.put(")\",\n  \"backtrace\": ");
  // Frame 0 is this function and frame 1 the handler.
  const int first = n > 2 ? 2 : n;
  const int last = std::min(n, first + static_cast<int>(kMaxBacktraceLines));
  if (first == last) {
    b.put("[]");
  } else {
    b.put("[\n");
    for (int i = first; i < last; ++i) {
      b.put("    \"");
      b.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
      b.put(i + 1 < last ? "\",\n" : "\"\n");
    }
    b.put("  ]");
  }
  b.put(",\n  \"sidecar_stderr_tail\": []\n}");

  static constexpr char kPrefix[] = "sorvin-worker: fatal signal ";
  SigBuf line;
  line.p = g_sig_text + sizeof g_sig_text / 2;  // the marker text stays well below half the buffer
  const char* line_start = line.p;
  line.put(kPrefix);
  line.put(signal_name(sig));
  line.put("\n");
  write_all(STDERR_FILENO, line_start, static_cast<std::size_t>(line.p - line_start));
  if (n > 0) backtrace_symbols_fd(frames, n, STDERR_FILENO);

  if (g_sig_marker_path[0] == '\0') return;
  // Made afresh, never through a link someone left at the name (the name itself goes, not what it leads to).
  ::unlink(g_sig_tmp_path);
  const int fd = ::open(g_sig_tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, g_sig_text, static_cast<std::size_t>(b.p - g_sig_text));
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (synced) {
    ::rename(g_sig_tmp_path, g_sig_marker_path);
  } else {
    ::unlink(g_sig_tmp_path);
  }
}

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  run_last_words();  // first: the marker write may block, and nothing may outlive the process
  // One thread records; a second fatal signal meanwhile just ends the process the default way.
  if (!g_sig_entered.exchange(true)) write_signal_marker(sig);
  errno = saved_errno;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// ---- end of the fatal-signal path ----

void install_fatal_signal_handlers() {
  const std::string marker = crash_marker_path().string();
  const std::string tmp = marker + "." + std::to_string(::getpid()) + ".signal.tmp";
  if (tmp.size() < sizeof g_sig_tmp_path) {
    std::memcpy(g_sig_marker_path, marker.c_str(), marker.size() + 1);
    std::memcpy(g_sig_tmp_path, tmp.c_str(), tmp.size() + 1);
  }
  void* warm[2];
  (void)backtrace(warm, 2);  // loads the unwinder now, not inside a signal handler

  // An alternate stack for this (the main) thread, so a stack overflow still reaches the handler.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    (void)::sigaltstack(&alt, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = &on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int sig : kFatalSignals) (void)::sigaction(sig, &action, nullptr);
}

// The exception being handled, if it is the unwind of a panic already recorded.
bool handling_panic_unwind() {
  std::exception_ptr e = std::current_exception();
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const PanicUnwind&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The payload of the exception being handled: its text, or nullopt when it is not a std::exception.
std::optional<std::string> current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

void on_thread_failure(std::string_view thread_name, std::string_view what) {
  if (handling_panic_unwind()) return;  // panic() recorded it before unwinding
  PanicInfo failure;
  failure.file = "<unknown>";
  if (std::current_exception()) {
    if (auto text = current_exception_text()) {
      failure.payload = fmt::format("uncaught exception in thread '{}': {}", thread_name, *text);
    }
  } else {
    failure.payload = fmt::format("thread '{}' failed: {}", thread_name, what);
  }
  report_panic(failure);
}

namespace {

[[noreturn]] void on_terminate() noexcept {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true) && !handling_panic_unwind()) {
    PanicInfo failure;
    failure.file = "<unknown>";
    if (auto text = current_exception_text()) failure.payload = "uncaught exception: " + *text;
    try {
      report_panic(failure);
    } catch (...) {
    }
  }
  run_last_words();
  // Recorded already: the signal handler must not replace the marker with a bare SIGABRT one.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

std::string panic_message(const PanicInfo& failure) {
  return fmt::format("{} ({}:{}:{})",
                     failure.payload ? std::string_view(*failure.payload) : kNonStringPayload, failure.file,
                     failure.line, failure.column);
}

std::string GlibcStackCapture::capture() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  // Start below this function; a sanitizer's interceptor of backtrace() may sit above it.
  int first = n > 0 ? 1 : 0;
  for (int i = 0; symbols != nullptr && i < std::min(n, 3); ++i) {
    if (std::strstr(symbols[i], "GlibcStackCapture") != nullptr) first = i + 1;
  }
  std::string text;
  for (int i = first; i < n; ++i) {
    text += fmt::format("{:>2}: {}\n", i - first, render_frame(symbols ? symbols[i] : nullptr, frames[i]));
  }
  std::free(symbols);
  return text;
}

StackCapture* replace_stack_capture(StackCapture* capture) {
  return g_capture.exchange(capture, std::memory_order_acq_rel);
}

void panic_hook(const PanicInfo& failure, const PanicHandler& previous) {
  std::string message;
  std::vector<std::string> kept;
  // Each step runs even when an earlier one failed: the marker matters most.
  try {
    message = panic_message(failure);
  } catch (...) {
    message = std::string(kNonStringPayload);
  }
  try {
    std::vector<std::string> lines = split_lines(current_capture().capture());
    if (lines.size() > kMaxBacktraceLines) lines.resize(kMaxBacktraceLines);
    for (std::string& line : lines) kept.push_back(redact_text(line));
  } catch (...) {
  }
  try {
    log::error(kCrashlogLogTarget, "PANIC: {}", message);
    for (const std::string& line : kept) log::error(kCrashlogLogTarget, "  {}", line);
    log::flush();
  } catch (...) {
  }
  try {
    write_crash_marker(kCrashKindPanic, message, kept, {});
  } catch (...) {
  }
  if (previous) previous(failure);
}

void default_panic_report(const PanicInfo& failure) {
  const std::string text = redact_text("sorvin-worker: fatal failure: " + panic_message(failure));
  std::fprintf(stderr, "%s\n", text.c_str());
}

PanicHandler set_panic_handler(PanicHandler handler) {
  auto next = std::make_shared<const PanicHandler>(std::move(handler));
  HandlerSlot& slot = handler_slot();
  std::lock_guard lock(slot.mu);
  std::shared_ptr<const PanicHandler> old = std::exchange(slot.handler, std::move(next));
  return old ? *old : PanicHandler{};
}

void report_panic(const PanicInfo& failure) {
  std::shared_ptr<const PanicHandler> handler;
  {
    HandlerSlot& slot = handler_slot();
    std::lock_guard lock(slot.mu);
    handler = slot.handler;
  }
  if (handler && *handler) {
    (*handler)(failure);
  } else {
    default_panic_report(failure);
  }
}

void set_last_words(void (*cleanup)() noexcept) {
  g_last_words.store(cleanup);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    HandlerSlot& slot = handler_slot();
    {
      std::lock_guard lock(slot.mu);
      std::shared_ptr<const PanicHandler> previous = slot.handler;
      slot.handler = std::make_shared<const PanicHandler>([previous](const PanicInfo& failure) {
        panic_hook(failure, previous ? *previous : PanicHandler(&default_panic_report));
      });
    }
    set_failure_handler(&on_thread_failure);
    std::set_terminate(&on_terminate);
    install_fatal_signal_handlers();
  });
}

[[noreturn]] void panic(std::string_view message, std::source_location where) {
  PanicInfo failure;
  failure.payload = std::string(message);
  failure.file = where.file_name();
  failure.line = where.line();
  failure.column = where.column();
  report_panic(failure);
  throw PanicUnwind{};
}

}  // namespace sorvin
