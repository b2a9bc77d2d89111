// The one place where the program's background work is listed: the tasks the setup step starts, in their
// fixed order (numbered in background_tasks.cpp), and the start-up calls into other subsystems.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/threads.hpp"
#include "common/timings.hpp"
#include "keychain/keychain.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

struct NamedTask {
  std::string name;
  Spawner::Task body;
};

// What the tasks are given. Everything referenced lives as long as the process.
struct TaskInputs {
  App* app = nullptr;
  shell::Shell* shell = nullptr;
  std::optional<Keychain> keychain;  // always set by start-up
  Clock* clock = nullptr;
  Timings timings;
  // The tray's icon and its add_resume item (whose text tells when a resume is missing).
  std::shared_ptr<shell::TrayIcon> tray_icon;
  std::shared_ptr<shell::MenuItem> add_resume_item;
};

struct StartupWork {
  // Started one after the other by the setup step, detached.
  std::vector<NamedTask> tasks;
  // The lock-key check: started when the computer is paired at start, or once a late credential answer
  // paired it.
  std::optional<NamedTask> lock_key_check;
  // Starts the pull of the account settings once a late credential answer paired the computer.
  std::function<void()> pull_config;
};

StartupWork startup_work(const TaskInputs& inputs);

}  // namespace sorvin
