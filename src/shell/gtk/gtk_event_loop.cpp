// The shell's event loop: GLib's main loop on the UI thread, which runs the tasks other threads queue, in
// order, until an exit or restart request ends it.
#include <gtk/gtk.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <memory>
#include <utility>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/password_dialog.hpp"

namespace sorvin::shell {
namespace {

// GLib hands an idle source's data from the thread that adds it to the loop's thread under its own lock,
// which ThreadSanitizer cannot see (GLib is not built with it). These two marks show it that ordering, so a
// race in what the source runs is still reported; in other builds they are nothing.
void handed_to_loop([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}

void taken_on_loop([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

}  // namespace

void GtkShell::Impl::schedule_drain() {
  if (drain_scheduled.exchange(true)) return;
  std::weak_ptr<Impl>* weak = new std::weak_ptr<Impl>(weak_from_this());
  handed_to_loop(weak);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_on_loop(data);
        if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) self->drain();
        return G_SOURCE_REMOVE;
      },
      weak,
      [](gpointer data) {
        taken_on_loop(data);
        delete static_cast<std::weak_ptr<Impl>*>(data);
      });
}

void GtkShell::Impl::drain() {
  drain_scheduled = false;
  const auto code = loop.run_pending(run_handler);
  // Items queued while serving scheduled the next pass themselves.
  if (code && main_loop != nullptr) g_main_loop_quit(main_loop);
}

ShellStatus GtkShell::post(std::function<void()> task) {
  return impl_->post(std::move(task));
}

ShellStatus GtkShell::request_exit(int code) {
  if (impl_->loop.request_exit(code)) {
    impl_->schedule_drain();
    return {};
  }
  impl_->options.exit_process(code);
  return {};
}

ShellStatus GtkShell::request_restart() {
  if (impl_->loop.request_exit(kRestartExitCode)) {
    impl_->schedule_drain();
    return {};
  }
  impl_->options.relaunch();
  impl_->options.exit_process(0);
  return {};
}

ShellStatus GtkShell::request_exit_from_system() {
  auto queued = impl_->loop.request_exit(std::nullopt);
  if (queued) impl_->schedule_drain();
  return queued;
}

int GtkShell::run(RunEventHandler handler) {
  impl_->run_handler = std::move(handler);
  impl_->main_loop = g_main_loop_new(nullptr, FALSE);
  impl_->schedule_drain();
  if (!impl_->loop.ended()) g_main_loop_run(impl_->main_loop);
  g_main_loop_unref(impl_->main_loop);
  impl_->main_loop = nullptr;
  const int code = impl_->loop.run_pending(impl_->run_handler).value_or(0);
  // Nothing serves a dialog once the loop has ended; the loop takes no more tasks, so none comes after.
  close_password_dialogs();
  if (code != kRestartExitCode) return code;
  impl_->options.relaunch();
  return 0;
}

}  // namespace sorvin::shell
