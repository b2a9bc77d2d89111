/*
 * Packs a secret and the address of its issuing backend into one compact JSON text, and unpacks it
 * again. Both directions strip the address's trailing slashes the same way, so a written record
 * reads back with an address that compares equal.
 */
#include "keychain/issued_credential.hpp"

#include "common/secret_json.hpp"

namespace sorvin {

std::string backend_address(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base);
}

SecretString issued_credential_value(std::string_view api_base, std::string_view secret) {
  const std::string address = backend_address(api_base);
  std::string text;
  // Reserved up front so the secret is never left behind in a buffer given up by a reallocation.
  text.reserve(32 + 2 * (2 + 6 * address.size()) + 2 + 6 * secret.size());
  text.append("{\"api_base\":");
  append_json_string(text, address);
  text.append(",\"token\":");
  append_json_string(text, secret);
  text.push_back('}');
  return SecretString(std::move(text));
}

std::optional<IssuedCredential> read_issued_credential(std::string_view stored,
                                                       std::string_view settings_api_base) {
  if (stored.empty()) return std::nullopt;
  if (stored.front() != '{')
    return IssuedCredential{backend_address(settings_api_base), SecretString(stored)};
  auto members = read_secret_json_object(stored);
  if (!members) return std::nullopt;
  const SecretJsonValue* api_base = nullptr;
  // Not const, unlike `api_base`, so that the secret can be moved out at the end rather than
  // copied.
  SecretJsonValue* token = nullptr;
  for (auto& [name, value] : *members) {
    if (name == "api_base") api_base = &value;
    if (name == "token") token = &value;
  }
  using Kind = SecretJsonValue::Kind;
  if (api_base == nullptr || api_base->kind != Kind::String || token == nullptr ||
      token->kind != Kind::String || token->text.empty()) {
    return std::nullopt;
  }
  return IssuedCredential{backend_address(api_base->text.view()), std::move(token->text)};
}

}  // namespace sorvin
