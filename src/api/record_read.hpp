// Small readers shared by the backend records: members with a default (absent takes it, null is an error),
// 32-bit integers, lists of texts, lists of records and text maps, all reporting through the record's Fields.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace sorvin::records {

// A text map in the order its members came (a repeated name keeps its first place and its last value: the
// parser's map rule).
using TextPairs = std::vector<std::pair<std::string, std::string>>;

bool def_bool(Fields& f, std::string_view key, bool fallback);
std::string def_str(Fields& f, std::string_view key, std::string_view fallback);
std::int64_t def_i64(Fields& f, std::string_view key, std::int64_t fallback);
std::uint64_t def_u64(Fields& f, std::string_view key, std::uint64_t fallback);
std::uint32_t def_u32(Fields& f, std::string_view key, std::uint32_t fallback);
std::uint32_t req_u32(Fields& f, std::string_view key);
std::optional<std::uint32_t> opt_u32(Fields& f, std::string_view key);

// A list of texts; absent gives the empty list, null or any non-text element is an error.
std::vector<std::string> def_text_list(Fields& f, std::string_view key);
// A JSON object whose every member value is a text; absent gives the empty map.
std::map<std::string, std::string> def_text_map_sorted(Fields& f, std::string_view key);
TextPairs def_text_map_ordered(Fields& f, std::string_view key);

// Reads every element of `list` with `read`; the first failing element fails the member (and so the record).
template <class R, class Reader>
std::vector<R> read_elements(Fields& f, std::string_view key, const Json& list, Reader read) {
  std::vector<R> out;
  out.reserve(list.size());
  std::size_t index = 0;
  for (const Json& element : list) {
    auto r = read(element);
    if (!r) {
      f.fail(key, "element " + std::to_string(index) + ": " + r.error().message);
      return {};
    }
    out.push_back(std::move(*r));
    ++index;
  }
  return out;
}

// A list of records; absent gives the empty list; null or another kind is an error.
template <class R>
std::vector<R> def_record_list(Fields& f, std::string_view key) {
  if (!f.has(key)) return {};
  const Json& list = f.array(key);
  if (!f.ok()) return {};
  return read_elements<R>(f, key, list, [](const Json& v) { return R::from_json(v); });
}

// A list of records that may be null (null and absent give nullopt).
template <class R>
std::optional<std::vector<R>> opt_record_list(Fields& f, std::string_view key) {
  const Json* v = f.opt_any(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const Json& list = f.array(key);
  if (!f.ok()) return std::nullopt;
  auto out = read_elements<R>(f, key, list, [](const Json& e) { return R::from_json(e); });
  if (!f.ok()) return std::nullopt;
  return out;
}

// One optional record (absent or null: nullopt).
template <class R>
std::optional<R> opt_record(Fields& f, std::string_view key) {
  const Json* v = f.opt_any(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto r = R::from_json(*v);
  if (!r) {
    f.fail(key, r.error().message);
    return std::nullopt;
  }
  return std::move(*r);
}

// One required record.
template <class R>
std::optional<R> req_record(Fields& f, std::string_view key) {
  const Json& v = f.any(key);
  if (!f.ok()) return std::nullopt;
  auto r = R::from_json(v);
  if (!r) {
    f.fail(key, r.error().message);
    return std::nullopt;
  }
  return std::move(*r);
}

// A whole document read as a list of records (the needs-you reply is a bare array).
template <class R>
std::expected<std::vector<R>, JsonError> read_record_array(const Json& value, std::string_view what) {
  if (!value.is_array()) {
    return std::unexpected(
        JsonError{std::string(what) + ": expected an array, found " + std::string(json_kind_name(value))});
  }
  std::vector<R> out;
  out.reserve(value.size());
  std::size_t index = 0;
  for (const Json& element : value) {
    auto r = R::from_json(element);
    if (!r) {
      return std::unexpected(
          JsonError{std::string(what) + ": element " + std::to_string(index) + ": " + r.error().message});
    }
    out.push_back(std::move(*r));
    ++index;
  }
  return out;
}

// The two members of a pick that are text maps (a repeated name keeps its last value), as parse rules for a
// pick at `pick_path` (e.g. "/picks/*"). Both the object form and the array-of-members form are covered.
std::vector<std::string> pull_pick_map_paths(std::string_view pick_path);

}  // namespace sorvin::records
