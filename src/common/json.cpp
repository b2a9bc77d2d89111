#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/secret.hpp"

namespace sorvin {
namespace {

using Members = Json::object_t::Container;

// A member name as it may appear in an error text: bounded and printable, so a hostile name cannot flood or
// break a log line.
std::string printable_name(std::string_view name) {
  constexpr std::size_t kMax = 64;
  std::string out;
  for (char c : name.substr(0, kMax)) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '?');
  }
  if (name.size() > kMax) out += "...";
  return out;
}

// A declared map path with its depth (number of segments), matched in place against the open containers.
struct MapPath {
  std::string_view text;  // without the leading "/"
  std::size_t depth = 0;
};

std::vector<MapPath> read_map_paths(const std::vector<std::string>& paths) {
  std::vector<MapPath> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    std::string_view text = p;
    if (text.starts_with('/')) text.remove_prefix(1);
    const std::size_t depth =
        p.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) + 1;
    out.push_back(MapPath{text, depth});
  }
  return out;
}

// Objects up to this many members are searched member by member for a repeated name; a larger one gets a
// name index, so a hostile object with many members cannot make reading quadratic.
constexpr std::size_t kLinearSearchMembers = 16;

// Builds the document from nlohmann's SAX events, enforcing our rules as it goes. Nothing is done per member
// beyond finding a repeated name: the path of an open container is not kept as text but read back from the
// containers themselves (a child is always the last entry of its parent while it is open), and only when a
// map path must be matched or an error named.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(const JsonParseRules& rules)
      : rules_(rules), map_paths_(read_map_paths(rules.map_paths)) {
    frames_.reserve(16);
  }

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& /*v*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*elements*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& f = frames_.back();
    auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
    const std::size_t slot = find_member(f, members, name);
    if (slot != kNone) {
      if (!f.is_map) {
        return fail(
            fmt::format("duplicate member \"{}\" in the object at {}", printable_name(name), where()));
      }
      f.pending_slot = slot;
      return true;
    }
    // The member is placed now, holding null until its value arrives, so the name is moved only once.
    if (members.size() == members.capacity()) grow(members);
    f.pending_slot = members.size();
    if (f.index) f.index->emplace(name, members.size());
    members.emplace_back(std::move(name), Json());
    if (!f.index && members.size() > kLinearSearchMembers) {
      f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    // nlohmann's texts quote the offending token; keep only the part that names the problem and the place.
    if (ex.id == 406) {
      return fail(fmt::format("number out of range at byte {}", position));
    }
    std::string what = ex.what();
    if (const auto close = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    if (const auto quote = what.find("; last read:"); quote != std::string::npos) what.erase(quote);
    return fail(what);
  }

  std::expected<Json, JsonError> result(bool parsed) {
    if (!parsed || error_) return std::unexpected(error_.value_or(JsonError{"invalid JSON"}));
    if (!done_) return std::unexpected(JsonError{"invalid JSON: incomplete document"});
    return std::move(root_);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  struct Frame {
    Json* value = nullptr;
    bool is_map = false;
    std::size_t pending_slot = 0;  // objects: where the next value goes
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // large objects only
  };

  // A member is a pair with a const name, which a growing vector can only copy, and with it the whole value
  // below it: each growth of a record's members would copy every record read so far. Growing here copies the
  // names (short) and moves the values. Nothing points into the members while this runs: the open frames
  // point at containers, and the only open one among these members' values is none (a key comes between
  // them).
  static void grow(Members& members) {
    Members bigger;
    bigger.reserve(std::max<std::size_t>(4, members.capacity() * 2));
    for (auto& [name, value] : members) bigger.emplace_back(name, std::move(value));
    members.swap(bigger);
  }

  static std::size_t find_member(const Frame& f, const Members& members, const std::string& name) {
    if (f.index) {
      const auto it = f.index->find(name);
      return it == f.index->end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == name) return i;
    }
    return kNone;
  }

  bool fail(std::string message) {
    if (!error_) error_ = JsonError{std::move(message)};
    return false;
  }

  // The name (or index) under which the container of frame `i` (i >= 1) sits in its parent.
  std::string segment(std::size_t i) const {
    const Json& parent = *frames_[i - 1].value;
    if (parent.is_array()) return std::to_string(parent.size() - 1);
    return member_name(i);
  }

  // For a frame whose parent is an object: its member name there.
  const std::string& member_name(std::size_t i) const {
    const Json& parent = *frames_[i - 1].value;
    return static_cast<const Members&>(parent.get_ref<const Json::object_t&>())[frames_[i - 1].pending_slot]
        .first;
  }

  bool segment_is(std::size_t i, std::string_view want) const {
    if (want == "*") return true;
    const Json& parent = *frames_[i - 1].value;
    if (!parent.is_array()) return member_name(i) == want;
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, parent.size() - 1);
    return ec == std::errc() && std::string_view(digits, static_cast<std::size_t>(end - digits)) == want;
  }

  // Where the current container sits, with map keys shown as "*" (they are data, not names).
  std::string where() const {
    if (frames_.size() <= 1) return "the top level";
    std::string out;
    for (std::size_t i = 1; i < frames_.size(); ++i) {
      out += '/';
      const Frame& parent = frames_[i - 1];
      out += parent.is_map && !parent.value->is_array() ? std::string("*") : printable_name(segment(i));
    }
    return out;
  }

  // Whether the object just opened (the innermost frame) sits at a declared map path.
  bool path_is_map() const {
    if (rules_.duplicates_allowed_everywhere) {
      return !(rules_.top_level_duplicates_refused && frames_.size() == 1);
    }
    const std::size_t depth = frames_.size() - 1;
    for (const MapPath& pattern : map_paths_) {
      if (pattern.depth != depth) continue;
      bool match = true;
      std::string_view rest = pattern.text;
      for (std::size_t i = 1; i <= depth && match; ++i) {
        const std::size_t slash = rest.find('/');
        match = segment_is(i, rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      }
      if (match) return true;
    }
    return false;
  }

  // Places a value in the current container (or as the root); returns where it now lives.
  Json* put(Json&& v) {
    if (frames_.empty()) {
      if (done_) {
        fail("invalid JSON: more than one document");
        return nullptr;
      }
      root_ = std::move(v);
      done_ = true;
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // A map keeps one entry per name, at its first place, holding the last value.
    Json& slot = static_cast<Members&>(f.value->get_ref<Json::object_t&>())[f.pending_slot].second;
    slot = std::move(v);
    return &slot;
  }

  bool open(Json::value_t kind) {
    if (frames_.size() >= rules_.max_depth) {
      return fail(fmt::format("nesting deeper than {} levels", rules_.max_depth));
    }
    Json* where = put(Json(kind));
    if (where == nullptr) return false;
    frames_.emplace_back();
    frames_.back().value = where;
    if (kind == Json::value_t::object) frames_.back().is_map = path_is_map();
    return true;
  }

  bool close() {
    if (frames_.empty()) return fail("invalid JSON: unbalanced brackets");
    frames_.pop_back();
    return true;
  }

  const JsonParseRules& rules_;
  std::vector<MapPath> map_paths_;
  Json root_;
  bool done_ = false;
  std::vector<Frame> frames_;
  std::optional<JsonError> error_;
};

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, const JsonParseRules& rules) {
  // nlohmann's lexer takes a NUL byte for the end of input, which would accept "{}\0garbage". No valid
  // document holds a raw NUL (inside strings it must be escaped), so refuse it up front.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(JsonError{fmt::format("invalid JSON: NUL byte at byte {}", nul)});
  }
  try {
    StrictBuilder builder(rules);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    return builder.result(parsed);
  } catch (const std::exception&) {
    // Out of memory or a library fault; either way the document is not usable.
    return std::unexpected(JsonError{"invalid JSON: the reader failed"});
  }
}

void wipe_strings(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& item : value) wipe_strings(item);
  }
}

std::string dump_json(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only out of memory gets here (invalid UTF-8 is replaced, not thrown).
    return {};
  }
}

std::string_view json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      break;
  }
  return "discarded";
}

// ---- Fields ----

namespace {
const Json& null_json() {
  static const Json v(nullptr);
  return v;
}
const Json& empty_object() {
  static const Json v = Json::object();
  return v;
}
const Json& empty_array() {
  static const Json v = Json::array();
  return v;
}
}  // namespace

Fields::Fields(const Json& value, std::string_view record) : record_(record) {
  if (value.is_object()) {
    obj_ = &value;
  } else {
    error_ = JsonError{fmt::format("{}: expected an object", record_)};
  }
}

const Json* Fields::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  const auto& members = static_cast<const Members&>(obj_->get_ref<const Json::object_t&>());
  const std::size_t count = members.size();
  if (count == 0) return nullptr;
  // Readers ask for members in about the order they are written, and ask has(key) before reading key: the
  // search starts at the member found last, so a whole record is read in about one pass instead of one scan
  // per member. A name is never held twice (the parser refuses or merges repeats), so where the search
  // starts cannot change what it finds.
  std::size_t at = 0;
  if (last_value_ != nullptr) {
    const auto* first = reinterpret_cast<const char*>(&members.front().second);
    at = static_cast<std::size_t>(reinterpret_cast<const char*>(last_value_) - first) /
         sizeof(members.front());
  }
  for (std::size_t seen = 0; seen < count; ++seen, ++at) {
    if (at == count) at = 0;
    const auto& [name, v] = members[at];
    if (name.size() == key.size() &&
        std::char_traits<char>::compare(name.data(), key.data(), key.size()) == 0) {
      last_name_ = &name;
      last_value_ = &v;
      return &v;
    }
  }
  return nullptr;
}

bool Fields::has(std::string_view key) const {
  return find(key) != nullptr;
}

void Fields::fail(std::string_view key, std::string_view problem) {
  if (error_) return;
  error_ = JsonError{fmt::format("{}: member \"{}\" {}", record_, key, problem)};
}

void Fields::wrong_kind(std::string_view key, std::string_view kind) {
  const Json* v = find(key);
  fail(key,
       fmt::format("has the wrong kind (expected {}, found {})", kind, v ? json_kind_name(*v) : "nothing"));
}

const Json* Fields::required(std::string_view key, std::string_view /*kind*/) {
  if (obj_ == nullptr) return nullptr;  // the constructor already recorded "expected an object"
  const Json* v = find(key);
  if (v == nullptr) fail(key, "is missing");
  return v;
}

namespace {
bool fits_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get_ref<const Json::number_unsigned_t&>() <=
             static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
}
bool fits_u64(const Json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get_ref<const Json::number_integer_t&>() >= 0;
}
}  // namespace

std::string Fields::str(std::string_view key) {
  const Json* v = required(key, "string");
  if (v == nullptr) return {};
  if (!v->is_string()) {
    wrong_kind(key, "string");
    return {};
  }
  return v->get_ref<const std::string&>();
}

std::int64_t Fields::i64(std::string_view key) {
  const Json* v = required(key, "integer");
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) {
    wrong_kind(key, "integer");
    return 0;
  }
  if (!fits_i64(*v)) {
    fail(key, "is out of range for a signed 64-bit integer");
    return 0;
  }
  return v->get<std::int64_t>();
}

std::uint64_t Fields::u64(std::string_view key) {
  const Json* v = required(key, "integer");
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) {
    wrong_kind(key, "integer");
    return 0;
  }
  if (!fits_u64(*v)) {
    fail(key, "is out of range for an unsigned 64-bit integer");
    return 0;
  }
  return v->get<std::uint64_t>();
}

double Fields::f64(std::string_view key) {
  const Json* v = required(key, "number");
  if (v == nullptr) return 0.0;
  if (!v->is_number()) {
    wrong_kind(key, "number");
    return 0.0;
  }
  return v->get<double>();
}

bool Fields::boolean(std::string_view key) {
  const Json* v = required(key, "boolean");
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    wrong_kind(key, "boolean");
    return false;
  }
  return v->get<bool>();
}

const Json& Fields::any(std::string_view key) {
  const Json* v = required(key, "any");
  return v ? *v : null_json();
}

const Json& Fields::object(std::string_view key) {
  const Json* v = required(key, "object");
  if (v == nullptr) return empty_object();
  if (!v->is_object()) {
    wrong_kind(key, "object");
    return empty_object();
  }
  return *v;
}

const Json& Fields::array(std::string_view key) {
  const Json* v = required(key, "array");
  if (v == nullptr) return empty_array();
  if (!v->is_array()) {
    wrong_kind(key, "array");
    return empty_array();
  }
  return *v;
}

std::optional<std::string> Fields::opt_str(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    wrong_kind(key, "string");
    return std::nullopt;
  }
  return v->get_ref<const std::string&>();
}

std::optional<std::int64_t> Fields::opt_i64(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number_integer() || !fits_i64(*v)) {
    i64(key);  // records why
    return std::nullopt;
  }
  return v->get<std::int64_t>();
}

std::optional<std::uint64_t> Fields::opt_u64(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number_integer() || !fits_u64(*v)) {
    u64(key);  // records why
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

std::optional<double> Fields::opt_f64(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    wrong_kind(key, "number");
    return std::nullopt;
  }
  return v->get<double>();
}

std::optional<bool> Fields::opt_bool(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    wrong_kind(key, "boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

const Json* Fields::opt_any(std::string_view key) {
  return find(key);
}

std::expected<void, JsonError> Fields::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace sorvin
