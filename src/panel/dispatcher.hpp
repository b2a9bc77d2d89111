// The panel's command dispatcher: one table of every command the page calls by name, with each command's
// arguments (key and kind), where its body runs and the body itself. A call is matched by its whole name,
// byte for byte; its arguments are read in the table's order and the first that fails answers the call with
// the invalid-args text; then the body runs on the event-loop thread ("in place": only the four window and
// address commands, which take no lock and make no request) or as a task of the App's spawner.
//
// Every call is answered exactly once: by the body, by the argument check, by "Command {name} not found", or
// with "E_INTERNAL" when a task's body throws or the task is dropped unrun (the worker shutting down).
//
// Adding a command is one row of `command_table()` in dispatcher.cpp: name, routing, arguments, body.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "shell/shell.hpp"
#include "state/state_records.hpp"

namespace sorvin {

class App;

enum class ArgKind : std::uint8_t {
  text,           // a string
  flag,           // true or false
  count,          // an integer 0..4294967295
  number,         // any number, as a 64-bit float
  uuid,           // a string holding a UUID (hyphenated, any hex case)
  tab,            // "queue", "today", "skipped" or "needs_you"
  optional_text,  // a string; null or a missing key mean absent
  record,         // an object read by the argument's record reader
};

// A record argument's reader: the object's members into a value of the record's type, or the description
// of the missing or mistyped member. Never echoes a value.
using RecordValue = std::shared_ptr<void>;
using RecordReader = std::expected<RecordValue, std::string> (*)(const Json& value);

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::text;
  RecordReader record = nullptr;  // only for ArgKind::record
};

// The arguments of one call, read and checked against the command's specs; copied out of the call's object,
// which lives only for the call.
class CommandArgs {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint32_t, double, PanelTab, RecordValue>;

  void set(std::string_view key, Value value);

  // Each accessor expects the key and kind the row declared.
  const std::string& text(std::string_view key) const;  // text and uuid (the uuid in lower case)
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::uint32_t count(std::string_view key) const;
  double number(std::string_view key) const;
  PanelTab tab(std::string_view key) const;
  template <class T>
  T& record(std::string_view key) const {
    return *static_cast<T*>(std::get<RecordValue>(find(key)).get());
  }

 private:
  const Value& find(std::string_view key) const;
  std::vector<std::pair<std::string, Value>> values_;
};

// What a body gets: the App, its read arguments, and the task's stop token (never stopped for in-place
// bodies).
struct CommandCall {
  App& app;
  const CommandArgs& args;
  std::stop_token stop;
};

using CommandBody = shell::CommandResult (*)(CommandCall& call);

enum class Runs : std::uint8_t { in_place, task };

struct CommandRow {
  std::string_view name;
  Runs runs = Runs::task;
  std::vector<ArgSpec> args;
  CommandBody body = nullptr;
};

// The table, in no particular order; names are unique.
const std::vector<CommandRow>& command_table();
// The row of exactly `name`, or null.
const CommandRow* find_command(std::string_view name);

// The fixed failure texts.
std::string command_not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_key_text(std::string_view command, std::string_view key);

// Reads the row's arguments out of the call's object, in the row's order; the first failure's invalid-args
// text. Keys the row does not list are ignored.
std::expected<CommandArgs, std::string> read_command_args(const CommandRow& row, const Json& args);

// The dispatcher: answers `reply` exactly once, before returning for in-place commands and failures of the
// name or the arguments, from the command's task otherwise.
void dispatch_command(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply);

}  // namespace sorvin
