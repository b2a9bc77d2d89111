// Fatal failures ("panics") and the crash hook that records them in the log and in the crash marker.
//
// How failures reach the hook:
// - `panic(message)`: an explicit fatal failure. It runs the installed handler chain on the failing thread,
//   then throws `PanicUnwind`, which ends that thread's body at its failure boundary (the process goes on);
//   outside any boundary it ends the process through std::terminate.
// - An exception escaping a thread body: the failure boundary of common/threads.hpp hands it to the chain.
// - std::terminate (an exception escaping main, a noexcept violation): the chain runs, then abort.
// - Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): best effort. Nothing in the ordinary chain is
//   async-signal-safe (logging, JSON, allocation), so the signal handler writes a pre-formatted marker with
//   plain write(2) and rename(2) into a path fixed at installation, with raw frame addresses only, says one
//   line on standard error, and re-raises the signal with its default action. It does not log. Only the
//   installing (main) thread gets an alternate signal stack, so a stack overflow elsewhere may go unrecorded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace sorvin {

// One fatal failure: its payload (nullopt when it was not text) and where it was raised.
struct PanicInfo {
  std::optional<std::string> payload;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Thrown by `panic` once the failure is recorded. Not a std::exception, so ordinary handlers do not swallow
// it.
struct PanicUnwind {};

// "payload (file:line:column)"; a payload that is not text reads "panic with a non-string payload".
std::string panic_message(const PanicInfo& failure);

// Captures the current call stack as one symbolised text, a frame per line.
class StackCapture {
 public:
  virtual ~StackCapture() = default;
  virtual std::string capture() = 0;
};

// glibc backtrace with demangled names (the program links with -rdynamic so its own functions have names).
class GlibcStackCapture final : public StackCapture {
 public:
  std::string capture() override;
};

// Swaps the process-wide stack capture (tests inject a fixed stack); nullptr restores the glibc one.
// Returns the previous one (nullptr when it was the glibc one).
StackCapture* replace_stack_capture(StackCapture* capture);

// The crash hook: logs "PANIC: <message>" and up to 20 redacted stack lines at error, flushes the log,
// writes a "panic" crash marker, then calls `previous` with the same failure. Ends nothing itself.
void panic_hook(const PanicInfo& failure, const PanicHandler& previous);

// The handler in place before the hook: one redacted report on standard error.
void default_panic_report(const PanicInfo& failure);

// Sets the process-wide handler chain, returning the one it replaces (initially `default_panic_report`).
PanicHandler set_panic_handler(PanicHandler handler);
// Runs the installed chain for `failure` on the calling thread.
void report_panic(const PanicInfo& failure);

// The failure boundary's handler (see set_failure_handler): records an exception that escaped a thread body,
// and skips the unwind of a panic, which was recorded when it was raised.
void on_thread_failure(std::string_view thread_name, std::string_view what);

// What the process-ending roads here (a fatal signal, std::terminate) run before the process ends, e.g.
// ending every engine group. It must be async-signal-safe: no lock, no allocation. Null: nothing.
void set_last_words(void (*cleanup)() noexcept);

// Installs, once per process, the hook in front of the current handler, the failure boundary's handler, the
// terminate handler and the fatal-signal handlers. Call it before any other thread starts.
void install_panic_hook();

// An explicit fatal failure; see the top of this file.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace sorvin
