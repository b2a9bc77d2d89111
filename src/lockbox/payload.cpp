/*
 * Reads the user name and password out of an opened drop, trying the object form first and the
 * array form only if the text is not an object.
 */
#include "lockbox/payload.hpp"

#include "common/secret_json.hpp"
#include "common/utf8.hpp"

namespace sorvin {

std::optional<LockboxPayload> read_lockbox_payload(std::string_view plaintext) {
  // Checked before anything else, because the later length count relies on valid UTF-8.
  if (!is_valid_utf8(plaintext)) return std::nullopt;
  while (!plaintext.empty() && plaintext.back() == ' ') plaintext.remove_suffix(1);
  using Kind = SecretJsonValue::Kind;
  if (auto members = read_secret_json_object(plaintext)) {
    SecretJsonValue* u = nullptr;
    SecretJsonValue* p = nullptr;
    for (auto& [name, value] : *members) {
      if (name == "u") u = &value;
      if (name == "p") p = &value;
    }
    // An object lacking either string ends the read here; the array form is not tried.
    if (!u || !p || u->kind != Kind::String || p->kind != Kind::String) return std::nullopt;
    return LockboxPayload{std::move(u->text), std::move(p->text)};
  }
  if (auto items = read_secret_json_array(plaintext)) {
    if (items->size() != 2 || (*items)[0].kind != Kind::String || (*items)[1].kind != Kind::String) {
      return std::nullopt;
    }
    return LockboxPayload{std::move((*items)[0].text), std::move((*items)[1].text)};
  }
  return std::nullopt;
}

}  // namespace sorvin
