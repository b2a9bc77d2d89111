// Strict JSON reading and ordered JSON writing.
//
// Reading goes through our own SAX builder: duplicate members are an error unless the object sits at a path
// declared as a map (where the last value wins), numbers keep their integer/float kind, and error texts never
// echo the input's values (they end up in the log). Writing uses ordered_json so members keep written order;
// invalid UTF-8 in strings is replaced, never thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;  // never holds a value from the input
};

struct JsonParseRules {
  // Paths of objects that are maps (last duplicate wins), as "/"-separated segments where "*" matches any one
  // member name or array index, e.g. "" for the top level, "/*" for every top-level member, "/*/bank_by_key".
  std::vector<std::string> map_paths;
  // When true every object is a map (plain documents with no record in them).
  bool duplicates_allowed_everywhere = false;
  // With duplicates_allowed_everywhere: the top-level object still refuses a repeated member.
  bool top_level_duplicates_refused = false;
  std::size_t max_depth = 128;
};

// Parses a whole document; trailing non-space text, invalid UTF-8 and duplicate members (outside maps) fail
// it.
std::expected<Json, JsonError> parse_json(std::string_view text, const JsonParseRules& rules = {});

// Compact (indent < 0) or pretty (indent spaces) text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value, int indent = -1);

// Overwrites every string value in `value` (member names are left) before the document goes, for documents
// that carried a secret: a command's arguments, a reply that shows a password.
void wipe_strings(Json& value);

// Reads the members of one record. Each accessor records the first failure (missing required member, wrong
// kind) and returns a default value; `finish` reports it. Unknown members are ignored.
//   Fields f(obj, "PullPick");
//   auto id = f.str("pick_id");
//   auto n = f.opt_i64("record_version");
//   if (auto r = f.finish(); !r) return std::unexpected(r.error());
class Fields {
 public:
  // `record` names the record in error texts; a value that is not an object fails at once.
  Fields(const Json& value, std::string_view record);

  std::string str(std::string_view key);
  std::int64_t i64(std::string_view key);  // integer only: 1.0 is the wrong kind
  std::uint64_t u64(std::string_view key);
  double f64(std::string_view key);  // any number
  bool boolean(std::string_view key);
  const Json& any(std::string_view key);  // required, any kind (null included)
  const Json& object(std::string_view key);
  const Json& array(std::string_view key);

  // Optional members: absent or null gives nullopt; another kind is an error.
  std::optional<std::string> opt_str(std::string_view key);
  std::optional<std::int64_t> opt_i64(std::string_view key);
  std::optional<std::uint64_t> opt_u64(std::string_view key);
  std::optional<double> opt_f64(std::string_view key);
  std::optional<bool> opt_bool(std::string_view key);
  const Json* opt_any(std::string_view key);  // absent gives nullptr; null is returned as a value
  bool has(std::string_view key) const;       // present (null counts as present)

  // Records an error found by the caller (a range check, a bad enum word).
  void fail(std::string_view key, std::string_view problem);

  bool ok() const { return !error_.has_value(); }
  std::expected<void, JsonError> finish() const;

 private:
  const Json* find(std::string_view key) const;
  const Json* required(std::string_view key, std::string_view kind);
  void wrong_kind(std::string_view key, std::string_view kind);

  const Json* obj_ = nullptr;
  // The member found last: a reader that asks has(key) and then reads key finds it once.
  mutable const std::string* last_name_ = nullptr;
  mutable const Json* last_value_ = nullptr;
  std::string record_;
  std::optional<JsonError> error_;
};

// Kind names for error texts ("string", "integer", ...).
std::string_view json_kind_name(const Json& value);

}  // namespace sorvin
