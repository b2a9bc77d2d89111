// Reading backend replies into records, under one set of rules: one JSON value with nothing after it but
// white space, members in any order, unknown members skipped, a duplicate or missing required member is an
// error, null only where a member is optional, and a record may also come as a JSON array of its members in
// declared order.
//
// A reply record R provides
//   static std::expected<R, JsonError> from_json(const Json& value);
// and, when some of its objects are maps (last duplicate wins), static JsonParseRules json_rules().
// Two stand-ins need no reader: `Json` (any JSON value; only needs to be valid JSON) and `NoReply` (the reply
// is not read; any 2xx is success).
#pragma once

#include <concepts>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "common/json.hpp"

namespace sorvin {

struct NoReply {};

template <class R>
concept ReplyRecord = requires(const Json& value) {
  { R::from_json(value) } -> std::same_as<std::expected<R, JsonError>>;
};

template <class R>
JsonParseRules reply_parse_rules() {
  if constexpr (requires {
                  { R::json_rules() } -> std::convertible_to<JsonParseRules>;
                }) {
    return R::json_rules();
  } else {
    return {};
  }
}

template <class R>
requires ReplyRecord<R> || std::same_as<R, Json> || std::same_as<R, NoReply> std::expected<R, JsonError>
read_reply(std::string_view text) {
  if constexpr (std::same_as<R, NoReply>) {
    return NoReply{};
  } else if constexpr (std::same_as<R, Json>) {
    JsonParseRules rules;
    rules.duplicates_allowed_everywhere = true;
    return parse_json(text, rules);
  } else {
    auto value = parse_json(text, reply_parse_rules<R>());
    if (!value) return std::unexpected(std::move(value.error()));
    return R::from_json(*value);
  }
}

// The object form of a record: `value` itself when it is not an array; for the array form, an object built
// into `storage` from the elements and the member `names` in declared order (missing trailing elements are
// absent members). An array longer than `names` is an error.
std::expected<const Json*, JsonError> record_object(const Json& value, std::string_view record,
                                                    std::initializer_list<std::string_view> names,
                                                    Json& storage);

}  // namespace sorvin
