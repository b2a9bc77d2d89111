/*
 * Turns members of one JSON object into C++ values and reports trouble through the record's Fields
 * rather than through return values. The def_ readers ask has() first, so the fallback stands in
 * for an absent member alone. After a failure a reader still returns something (zero, nullopt or
 * an empty container), so a caller must ask the Fields, as the from_json functions do with
 * finish(), before it uses what it got.
 */
#include "api/record_read.hpp"

namespace sorvin::records {

bool def_bool(Fields& f, std::string_view key, bool fallback) {
  return f.has(key) ? f.boolean(key) : fallback;
}

std::string def_str(Fields& f, std::string_view key, std::string_view fallback) {
  return f.has(key) ? f.str(key) : std::string(fallback);
}

std::int64_t def_i64(Fields& f, std::string_view key, std::int64_t fallback) {
  return f.has(key) ? f.i64(key) : fallback;
}

std::uint64_t def_u64(Fields& f, std::string_view key, std::uint64_t fallback) {
  return f.has(key) ? f.u64(key) : fallback;
}

// Read 64 bits wide first, so a number that is too large is reported and not wrapped: a bare cast
// would turn 4294967296 into 0. The 0 returned after fail() is a filler that looks like a real 0;
// the Fields tell them apart.
std::uint32_t req_u32(Fields& f, std::string_view key) {
  const std::uint64_t v = f.u64(key);
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    f.fail(key, "is out of range for an unsigned 32-bit integer");
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint32_t def_u32(Fields& f, std::string_view key, std::uint32_t fallback) {
  return f.has(key) ? req_u32(f, key) : fallback;
}

// nullopt has two meanings here, no value or a value out of range, and only the second one marks
// the Fields as failed.
std::optional<std::uint32_t> opt_u32(Fields& f, std::string_view key) {
  const auto v = f.opt_u64(key);
  if (!v) return std::nullopt;
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    f.fail(key, "is out of range for an unsigned 32-bit integer");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*v);
}

std::vector<std::string> def_text_list(Fields& f, std::string_view key) {
  if (!f.has(key)) return {};
  const Json& list = f.array(key);
  // A reference cannot signal failure, so ok() is asked before the list is walked.
  if (!f.ok()) return {};
  std::vector<std::string> out;
  out.reserve(list.size());
  std::size_t index = 0;
  for (const Json& element : list) {
    // The index counts from 0: ["a", 7] fails with "element 1", and the "a" already copied is
    // dropped.
    if (!element.is_string()) {
      f.fail(key, "element " + std::to_string(index) + " is not a string (found " +
                      std::string(json_kind_name(element)) + ")");
      return {};
    }
    out.push_back(element.get<std::string>());
    ++index;
  }
  return out;
}

namespace {
// Checks and copies in one pass: a member that is not a text fails the whole map, which then reads as empty.
template <class Out, class Add>
Out read_text_map(Fields& f, std::string_view key, Add add) {
  Out out;
  if (!f.has(key)) return out;
  const Json& obj = f.object(key);
  if (!f.ok()) return out;
  for (const auto& [name, value] : obj.items()) {
    if (!value.is_string()) {
      f.fail(key, "has a member that is not a string (found " + std::string(json_kind_name(value)) + ")");
      return Out();
    }
    add(out, name, value.template get_ref<const std::string&>());
  }
  return out;
}
}  // namespace

std::map<std::string, std::string> def_text_map_sorted(Fields& f, std::string_view key) {
  // A name comes once per object (the parser merges repeats into one member), so emplace never meets it
  // twice.
  return read_text_map<std::map<std::string, std::string>>(
      f, key, [](auto& out, const std::string& name, const std::string& text) { out.emplace(name, text); });
}

TextPairs def_text_map_ordered(Fields& f, std::string_view key) {
  return read_text_map<TextPairs>(f, key, [](auto& out, const std::string& name, const std::string& text) {
    out.emplace_back(name, text);
  });
}

std::vector<std::string> pull_pick_map_paths(std::string_view pick_path) {
  const std::string p(pick_path);
  // "identity" and "bank_by_key" are members 4 and 5 (from 0) of a pick in its array form.
  return {p + "/identity", p + "/bank_by_key", p + "/4", p + "/5"};
}

}  // namespace sorvin::records
