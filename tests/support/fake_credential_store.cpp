/*
 * Keeps credentials in a map behind one mutex and takes its store calls through the same steps:
 * `enter` records and counts the call, may block it and hands back a scripted failure; the call
 * then works on the entries; `leave` counts it out and unlocks. A write may first stop at a
 * prompt, before it enters. One condition variable serves both sides: calls wait on it to be
 * released or answered, and tests wait on it for calls to block, prompt or finish.
 */
#include "support/fake_credential_store.hpp"

#include <pthread.h>

#include "common/secret.hpp"

namespace sorvin::test {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace

// Takes no lock, so calls on other threads must have ended before the store goes.
FakeCredentialStore::~FakeCredentialStore() {
  for (auto& [key, value] : entries_) wipe(value);
}

// Needs `lock` held. A scripted failure is still a call in progress, so the caller must run
// `leave` on that path too.
std::optional<CredentialError> FakeCredentialStore::enter(std::unique_lock<std::mutex>& lock, Op op,
                                                          std::string_view service,
                                                          std::string_view account) {
  calls_.push_back(Call{op, std::string(service), std::string(account), current_thread_name()});
  ++in_progress_;
  if (hanging_.contains(op)) {
    ++blocked_;
    cv_.notify_all();
    // The wait gives up the mutex, so tests can still script and inspect the store meanwhile.
    // Other events also notify `cv_`, hence the check of this op.
    cv_.wait(lock, [&] { return !hanging_.contains(op); });
    --blocked_;
  }
  // Looked up after the wait, so a failure scripted during the block counts: `hang(Write)`, a
  // write blocks, `fail(Write, e)`, `release()`, and that write returns `e`.
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

// Leaves `lock` unlocked: the entries are off limits to the caller from here on.
void FakeCredentialStore::leave(std::unique_lock<std::mutex>& lock) {
  --in_progress_;
  cv_.notify_all();
  lock.unlock();
}

std::expected<std::optional<SecretString>, CredentialError> FakeCredentialStore::read(
    std::string_view service, std::string_view account) {
  std::unique_lock lock(mu_);
  // Starts as success with an empty optional, which is what a missing entry returns; absence is no
  // error.
  std::expected<std::optional<SecretString>, CredentialError> out;
  if (auto failure = enter(lock, Op::Read, service, account)) {
    out = std::unexpected(*failure);
  } else if (auto it = entries_.find(Key(service, account)); it != entries_.end()) {
    out = std::optional<SecretString>(SecretString(it->second));
  }
  leave(lock);
  return out;
}

std::expected<void, CredentialError> FakeCredentialStore::write(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view value) {
  return write_watching_prompts(service, account, value, PromptWatch());
}

std::expected<void, CredentialError> FakeCredentialStore::write_watching_prompts(std::string_view service,
                                                                                 std::string_view account,
                                                                                 std::string_view value,
                                                                                 const PromptWatch& watch) {
  std::unique_lock lock(mu_);
  if (prompting_) {
    // The watch is told outside the lock, as a real store tells it from its own loop; the write counts as at
    // the prompt once it has been told.
    lock.unlock();
    if (watch) watch(true);
    lock.lock();
    ++at_prompt_;
    cv_.notify_all();
    // An answer given while the watch was being told has already cleared `prompting_`, so the wait
    // ends at once instead of missing that notification.
    cv_.wait(lock, [&] { return !prompting_; });
    --at_prompt_;
    lock.unlock();
    if (watch) watch(false);
    lock.lock();
  }
  std::expected<void, CredentialError> out;
  // The write is recorded only now, so `calls()` does not show one still at its prompt.
  if (auto failure = enter(lock, Op::Write, service, account)) {
    out = std::unexpected(*failure);
  } else {
    std::string& slot = entries_[Key(service, account)];
    // Wiped first because `assign` may move to a larger buffer and free the old one with the
    // secret still in it.
    wipe(slot);
    slot.assign(value);
  }
  leave(lock);
  return out;
}

std::expected<bool, CredentialError> FakeCredentialStore::remove(std::string_view service,
                                                                 std::string_view account) {
  std::unique_lock lock(mu_);
  std::expected<bool, CredentialError> out;
  if (auto failure = enter(lock, Op::Remove, service, account)) {
    out = std::unexpected(*failure);
  } else if (auto it = entries_.find(Key(service, account)); it != entries_.end()) {
    wipe(it->second);
    entries_.erase(it);
    out = true;
  } else {
    out = false;
  }
  leave(lock);
  return out;
}

std::expected<std::vector<std::string>, CredentialError> FakeCredentialStore::list_accounts(
    std::string_view service) {
  std::unique_lock lock(mu_);
  std::expected<std::vector<std::string>, CredentialError> out;
  if (auto failure = enter(lock, Op::List, service, {})) {
    out = std::unexpected(*failure);
  } else {
    // The map orders keys by service, then account, so the accounts come out sorted.
    for (const auto& [key, value] : entries_) {
      if (key.first == service) out->push_back(key.second);
    }
  }
  leave(lock);
  return out;
}

void FakeCredentialStore::put(std::string_view service, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  std::string& slot = entries_[Key(service, account)];
  wipe(slot);
  slot.assign(value);
}

std::optional<std::string> FakeCredentialStore::peek(std::string_view service,
                                                     std::string_view account) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(Key(service, account)); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::size_t FakeCredentialStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void FakeCredentialStore::fail(Op op, CredentialError error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::move(error));
}

void FakeCredentialStore::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeCredentialStore::hang(Op op) {
  std::lock_guard lock(mu_);
  hanging_.insert(op);
}

void FakeCredentialStore::release() {
  std::lock_guard lock(mu_);
  hanging_.clear();
  cv_.notify_all();
}

// Counts blocked calls of all ops together, and more than `n` also satisfies it.
bool FakeCredentialStore::wait_for_blocked(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return blocked_ >= n; });
}

// True at once if no call has entered yet, so a test should first know that its call began, for
// example through `wait_for_blocked`.
bool FakeCredentialStore::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return in_progress_ == 0; });
}

void FakeCredentialStore::prompt_on_write() {
  std::lock_guard lock(mu_);
  prompting_ = true;
}

void FakeCredentialStore::answer_prompt() {
  std::lock_guard lock(mu_);
  prompting_ = false;
  cv_.notify_all();
}

bool FakeCredentialStore::wait_for_prompt(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return at_prompt_ > 0; });
}

std::vector<FakeCredentialStore::Call> FakeCredentialStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeCredentialStore::Call> FakeCredentialStore::calls_of(Op op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& call : calls_) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

// The argument leaves the read deadline alone: 200ms gives reads 20ms, writes and deletes 200ms.
// Other timings keep their defaults.
Timings hasty_keychain_timings(std::chrono::milliseconds write_and_delete) {
  Timings t;
  t.keychain_read_deadline = std::chrono::milliseconds{20};
  t.keychain_delete_deadline = write_and_delete;
  t.keychain_write_deadline = write_and_delete;
  return t;
}

}  // namespace sorvin::test
