#include "portal/index.hpp"

#include <array>
#include <utility>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "config/data_dir.hpp"

namespace sorvin {
namespace {

constexpr std::array<std::pair<PortalStatus, std::string_view>, 4> kStatusWords = {{
    {PortalStatus::Never, "never"},
    {PortalStatus::Ok, "ok"},
    {PortalStatus::Failed, "failed"},
    {PortalStatus::SigningIn, "signing_in"},
}};
constexpr std::array<std::pair<PortalFailReason, std::string_view>, 5> kReasonWords = {{
    {PortalFailReason::WrongPassword, "wrong_password"},
    {PortalFailReason::NoAccount, "no_account"},
    {PortalFailReason::Locked, "locked"},
    {PortalFailReason::Captcha, "captcha"},
    {PortalFailReason::Unknown, "unknown"},
}};
constexpr std::array<std::pair<PortalSource, std::string_view>, 3> kSourceWords = {{
    {PortalSource::Panel, "panel"},
    {PortalSource::Phone, "phone"},
    {PortalSource::Web, "web"},
}};

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, w] : table) {
    if (v == value) return w;
  }
  return table[0].second;
}

template <class E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view word) {
  for (const auto& [v, w] : table) {
    if (w == word) return v;
  }
  return std::nullopt;
}

std::optional<PortalRow> read_row(const Json& value) {
  Fields f(value, "PortalRow");
  PortalRow row;
  row.host = f.str("host");
  row.username = f.str("username");
  const std::string status = f.str("status");
  const std::optional<std::string> reason = f.opt_str("reason");
  const std::string source = f.str("source");
  row.updated_at = f.str("updated_at");
  if (!f.ok()) return std::nullopt;
  const auto s = parse_portal_status(status);
  const auto src = parse_portal_source(source);
  if (!s || !src) return std::nullopt;
  row.status = *s;
  row.source = *src;
  if (reason) {
    row.reason = parse_portal_fail_reason(*reason);
    if (!row.reason) return std::nullopt;
  }
  return row;
}

}  // namespace

std::string_view portal_status_word(PortalStatus status) {
  return word_of(kStatusWords, status);
}
std::string_view portal_fail_reason_word(PortalFailReason reason) {
  return word_of(kReasonWords, reason);
}
std::string_view portal_source_word(PortalSource source) {
  return word_of(kSourceWords, source);
}
std::optional<PortalStatus> parse_portal_status(std::string_view word) {
  return value_of(kStatusWords, word);
}
std::optional<PortalFailReason> parse_portal_fail_reason(std::string_view word) {
  return value_of(kReasonWords, word);
}
std::optional<PortalSource> parse_portal_source(std::string_view word) {
  return value_of(kSourceWords, word);
}

std::vector<PortalRow> parse_portal_index(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<PortalRow> rows;
  rows.reserve(doc->size());
  for (const Json& element : *doc) {
    auto row = read_row(element);
    if (!row) return {};
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::filesystem::path portal_index_path() {
  return data_dir() / "portals.json";
}

std::vector<PortalRow> load_portal_index() {
  auto text = read_file(portal_index_path());
  if (!text) return {};
  return parse_portal_index(*text);
}

}  // namespace sorvin
