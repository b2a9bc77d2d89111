/*
 * Holds off sleep by taking an inhibitor lock from logind over the system bus. Each request makes
 * one synchronous D-Bus call and wraps the returned descriptor in a hold whose destruction gives
 * the lock back. Failures on the way end in one private helper, which yields an empty hold and
 * records the refusal. The two atomic flags carry the outcome to readers on other threads without
 * a mutex.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "awake/keep_awake.hpp"
#include "awake/power_request.hpp"
#include "logging/log.hpp"

namespace sorvin {
namespace {

class InhibitorHold final : public PowerHold {
 public:
  // Takes ownership of `fd`. Copying is deleted because two copies would close the same number
  // twice, and by then it could belong to another file.
  explicit InhibitorHold(int fd) : fd_(fd) {}
  InhibitorHold(const InhibitorHold&) = delete;
  InhibitorHold& operator=(const InhibitorHold&) = delete;
  // Closing the last descriptor of the lock is what ends it.
  ~InhibitorHold() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindPowerRequest final : public PowerRequest {
 public:
  explicit LogindPowerRequest(std::chrono::milliseconds call_timeout) : timeout_(call_timeout) {}

  bool unavailable() const override { return reported_.load(); }
  bool granted() const override { return granted_.load(); }

  std::unique_ptr<PowerHold> begin_system_required() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return unavailable(error);

    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", "Sorvin Worker", "Applying to jobs", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout_.count()), nullptr,
        &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      if (fds) g_object_unref(fds);
      return unavailable(error);
    }
    gint32 index = -1;
    // An "h" value is not a descriptor but an index into the list that came with the reply.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list hands out a duplicate and keeps its own descriptor, which closes with the list
    // below. The hold's copy is then the last one here, so closing it really ends the lock.
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return unavailable(error);
    granted_.store(true);
    return std::make_unique<InhibitorHold>(fd);
  }

 private:
  // Takes ownership of `error`, which may be null, so its message is copied before it is freed.
  std::unique_ptr<PowerHold> unavailable(GError* error) {
    const std::string why = error && error->message ? error->message : "no answer";
    if (error) g_error_free(error);
    // The exchange lets one caller through, so overlapping or repeated refusals log a single line.
    if (!reported_.exchange(true)) {
      log::info(kAwakeLogTarget, "keep-awake is not available on this system: {}", why);
    }
    return nullptr;
  }

  std::chrono::milliseconds timeout_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> granted_{false};
};

}  // namespace

std::shared_ptr<PowerRequest> make_logind_power_request(std::chrono::milliseconds call_timeout) {
  return std::make_shared<LogindPowerRequest>(call_timeout);
}

}  // namespace sorvin
