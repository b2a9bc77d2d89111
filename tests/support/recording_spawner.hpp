// A Spawner double: records every task by name, in order, without running it. A test runs a recorded task
// itself (on its own thread when the task blocks), or lets chosen names run at once on tracked threads.
//
//   test::RecordingSpawner spawner;
//   spawner.run_names({"shutdown"});              // these run for real, joined at destruction
//   setup_app(env, inputs);
//   EXPECT_THAT(spawner.names(), ElementsAre("session-refresh", "await-keychain"));
//   std::thread t(spawner.take("await-keychain"));  // runs the body with a fresh stop token
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.hpp"

namespace sorvin::test {

class RecordingSpawner final : public Spawner {
 public:
  RecordingSpawner() = default;
  // Requests stop of and joins every task it runs.
  ~RecordingSpawner() override;
  RecordingSpawner(const RecordingSpawner&) = delete;
  RecordingSpawner& operator=(const RecordingSpawner&) = delete;

  bool spawn(std::string name, Task task) override;

  // Tasks with these names run at once on threads of their own (still recorded).
  void run_names(std::set<std::string> names);
  // Tasks with these names are dropped unrun and unrecorded, as when no thread can be started.
  void refuse_names(std::set<std::string> names);
  std::vector<std::string> names() const;
  // The last recorded task of that name as a callable (a fresh stop token); throws when there is none.
  std::function<void()> take(const std::string& name);
  void join_running();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Task>> tasks_;
  std::set<std::string> run_now_;
  std::set<std::string> refused_;
  std::vector<std::jthread> running_;
};

}  // namespace sorvin::test
