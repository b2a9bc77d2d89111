// An in-memory credential store that tests script: answer, fail, hang until released. It records every call
// with the name of the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/timings.hpp"
#include "keychain/credential_store.hpp"

namespace sorvin::test {

// Keychain deadlines for a store that hangs: reads give up after 20ms, writes and deletes after
// `write_and_delete`.
Timings hasty_keychain_timings(std::chrono::milliseconds write_and_delete = std::chrono::milliseconds{20});

class FakeCredentialStore final : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove, List };

  struct Call {
    Op op;
    std::string service;
    std::string account;
    std::string thread_name;
  };

  FakeCredentialStore() = default;
  ~FakeCredentialStore() override;

  std::expected<std::optional<SecretString>, CredentialError> read(std::string_view service,
                                                                   std::string_view account) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view value) override;
  std::expected<void, CredentialError> write_watching_prompts(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view value,
                                                              const PromptWatch& watch) override;
  std::expected<bool, CredentialError> remove(std::string_view service, std::string_view account) override;
  std::expected<std::vector<std::string>, CredentialError> list_accounts(std::string_view service) override;

  // Entries, without going through the scripts or the call record.
  void put(std::string_view service, std::string_view account, std::string_view value);
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

  // Every later call of `op` fails with `error` until `clear_failures`.
  void fail(Op op, CredentialError error);
  void clear_failures();

  // Every later call of `op` blocks (before it touches the entries) until `release`.
  void hang(Op op);
  // Lets every blocked call go on and stops hanging new ones.
  void release();
  // Waits (in real time) until `n` calls are blocked; false when `timeout` passes first.
  bool wait_for_blocked(int n, std::chrono::milliseconds timeout = std::chrono::seconds{5});
  // Waits (in real time) until no call is in progress, e.g. before a test ends.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds{5});

  // Every later write first shows a prompt of the store's own (its watch is told) and waits there until
  // `answer_prompt`; then it goes on as scripted (a scripted failure is a prompt the person dismissed).
  void prompt_on_write();
  // Closes the open prompts and shows no more.
  void answer_prompt();
  // Waits (in real time) until a write waits at a prompt; false when `timeout` passes first.
  bool wait_for_prompt(std::chrono::milliseconds timeout = std::chrono::seconds{5});

  std::vector<Call> calls() const;
  std::vector<Call> calls_of(Op op) const;

 private:
  using Key = std::pair<std::string, std::string>;
  // Records the call, blocks while `op` hangs; returns the scripted failure, if any. Holds `lock` after.
  std::optional<CredentialError> enter(std::unique_lock<std::mutex>& lock, Op op, std::string_view service,
                                       std::string_view account);
  void leave(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::string> entries_;
  std::map<Op, CredentialError> failures_;
  std::set<Op> hanging_;
  std::vector<Call> calls_;
  bool prompting_ = false;
  int at_prompt_ = 0;
  int blocked_ = 0;
  int in_progress_ = 0;
};

}  // namespace sorvin::test
