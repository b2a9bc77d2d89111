/*
 * Searches heap blocks for known byte strings at the moment they are freed. The sanitizer's free
 * hook is a plain function with no object behind it, so the canaries and counters are globals and
 * the probe object only sets them up and tears them down. The constructor copies the canaries in
 * while the hook is disarmed, arm() publishes them to other threads, and each free then goes
 * through on_free, scan and contains until the guard is destroyed. The destructor waits for hooks
 * still running before it releases the globals to the next probe.
 */
#include "support/freed_memory_probe.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

// Declared weak so a build without the sanitizer links; the probe then reports itself unavailable.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*)) __attribute__((weak));
std::size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
int __sanitizer_get_ownership(const volatile void* p) __attribute__((weak));
}

namespace sorvin::test {
namespace {

constexpr std::size_t kMaxCanaries = 4;
constexpr std::size_t kMaxCanaryBytes = 256;

// Fixed storage: the hook runs inside the allocator and must not allocate.
struct Canary {
  char bytes[kMaxCanaryBytes];
  std::size_t size = 0;
};
Canary g_canaries[kMaxCanaries];
std::size_t g_canary_count = 0;
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_hits{0};
std::atomic<std::size_t> g_scanned{0};
std::atomic<bool> g_in_use{false};
// Hooks past the armed check: a free on another thread (a helper thread outliving its test) may still be
// reading the canaries, which the probe's end must not change under it.
std::atomic<std::size_t> g_busy{0};

bool contains(const unsigned char* block, std::size_t size, const Canary& c) {
  if (c.size == 0 || size < c.size) return false;
  const auto first = static_cast<unsigned char>(c.bytes[0]);
  // Compares the sum rather than a difference, and includes the last position that fits: a 4-byte
  // canary in a 10-byte block is tried at offsets 0 to 6.
  for (std::size_t i = 0; i + c.size <= size; ++i) {
    if (block[i] != first) continue;
    std::size_t k = 1;
    while (k < c.size && block[i + k] == static_cast<unsigned char>(c.bytes[k])) ++k;
    if (k == c.size) return true;
  }
  return false;
}

void on_malloc(const volatile void*, std::size_t) {}

void scan(const volatile void* ptr) {
  // Ownership is asked first, so the size is requested only for blocks the sanitizer's allocator
  // knows.
  if (__sanitizer_get_ownership(ptr) == 0) return;
  const std::size_t size = __sanitizer_get_allocated_size(ptr);
  const auto* block = const_cast<const unsigned char*>(static_cast<const volatile unsigned char*>(ptr));
  g_scanned.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < g_canary_count; ++i) {
    if (contains(block, size, g_canaries[i])) {
      g_hits.fetch_add(1, std::memory_order_relaxed);
      // Stops at the first match, so hits counts blocks: one block holding two canaries adds 1,
      // not 2.
      return;
    }
  }
}

void on_free(const volatile void* ptr) {
  // Every free of the process passes here: while disarmed, it only looks.
  if (ptr == nullptr || !g_armed.load()) return;
  g_busy.fetch_add(1);
  // Armed is read again once g_busy is raised. Either this load sees the destructor's disarm and
  // skips the scan, or the destructor sees the raised count and waits; without the second read a
  // hook could start on canaries being replaced.
  if (g_armed.load()) scan(ptr);
  g_busy.fetch_sub(1);
}

bool hooks_installed() {
  // The static makes installation happen once per process. The hooks then stay in place for later
  // probes, and g_armed alone decides whether they scan.
  static const bool installed = [] {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr || __sanitizer_get_allocated_size == nullptr ||
        __sanitizer_get_ownership == nullptr) {
      return false;
    }
    return __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  }();
  return installed;
}

}  // namespace

FreedMemoryProbe::FreedMemoryProbe(std::vector<std::string> canaries) {
  if (g_in_use.exchange(true)) throw std::logic_error("one freed-memory probe at a time");
  if (canaries.size() > kMaxCanaries) throw std::invalid_argument("too many canaries");
  g_canary_count = 0;
  for (const std::string& c : canaries) {
    if (c.size() < 4 || c.size() > kMaxCanaryBytes) throw std::invalid_argument("canary size");
    // Copied into the fixed storage because the hook may touch neither the allocator nor strings
    // owned by the caller.
    std::memcpy(g_canaries[g_canary_count].bytes, c.data(), c.size());
    g_canaries[g_canary_count].size = c.size();
    ++g_canary_count;
  }
  g_hits = 0;
  g_scanned = 0;
  (void)hooks_installed();
}

FreedMemoryProbe::~FreedMemoryProbe() {
  g_armed.store(false);
  while (g_busy.load() != 0) std::this_thread::yield();
  g_canary_count = 0;
  g_in_use = false;
}

bool FreedMemoryProbe::available() const {
  return hooks_installed();
}

FreedMemoryProbe::Armed FreedMemoryProbe::arm() {
  // The release store makes the canaries written by the constructor visible to a freeing thread
  // that reads true.
  g_armed.store(true, std::memory_order_release);
  return Armed();
}

FreedMemoryProbe::Armed::~Armed() {
  g_armed.store(false, std::memory_order_release);
}

std::size_t FreedMemoryProbe::hits() const {
  return g_hits.load();
}
std::size_t FreedMemoryProbe::scanned() const {
  return g_scanned.load();
}

}  // namespace sorvin::test
