/*
 * Lets a from_json read by member name whichever form the record came in. The pointer returned
 * leads into the caller's `value` or `storage`, so both must outlive its use.
 */
#include "api/reply.hpp"

#include <fmt/format.h>

namespace sorvin {

std::expected<const Json*, JsonError> record_object(const Json& value, std::string_view record,
                                                    std::initializer_list<std::string_view> names,
                                                    Json& storage) {
  if (!value.is_array()) return &value;
  if (value.size() > names.size()) {
    return std::unexpected(
        JsonError{fmt::format("invalid length {}, expected struct {} with at most {} elements", value.size(),
                              record, names.size())});
  }
  storage = Json::object();
  auto name = names.begin();
  for (const Json& element : value) {
    // With names {"ok", "uploaded_at"}, [true] becomes {"ok": true}.
    storage[std::string(*name)] = element;
    ++name;
  }
  return &storage;
}

}  // namespace sorvin
