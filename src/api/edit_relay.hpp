// One reviewer edit relayed from the phone with a hold decision: the field to change and the value wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sorvin {

struct EditRelay {
  std::string edit_id;  // reported back once applied
  std::string field_id;
  std::optional<std::string> element_id;
  std::int64_t ordinal = 0;
  std::string label;  // the field's label on the form
  std::string value;  // the value the reviewer wants

  friend bool operator==(const EditRelay&, const EditRelay&) = default;
};

}  // namespace sorvin
