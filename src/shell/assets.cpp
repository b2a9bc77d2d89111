/*
 * Answers a page request from the table of compressed assets. `serve` turns the request path into
 * a plain one, looks up at most four candidate keys by binary search, decompresses the first hit
 * and picks its content type from the bytes or the path. A path that matches nothing ends at the
 * page; a missing page or a damaged entry gives the 500 answer.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "shell/log_target.hpp"

namespace sorvin::shell {
namespace {

constexpr std::string_view kPageName = "index.html";
// Paths in log lines are cut here: a request path comes from the page and may be any length.
constexpr std::size_t kLoggedPathBytes = 200;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path as it may stand in a log line: control characters escaped, long paths cut.
std::string loggable(std::string_view path) {
  std::string out;
  const std::string_view shown = path.substr(0, kLoggedPathBytes);
  for (char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline becomes the four characters \x0a, so a path cannot break its log line. Bytes from
    // 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  if (shown.size() < path.size()) out += fmt::format("… ({} bytes)", path.size());
  return out;
}

}  // namespace

const EmbeddedAsset* find_asset(AssetTable table, std::string_view key) {
  // The binary search relies on byte order: in an unsorted table it can miss a key that is
  // present. The pointer returned refers into the table.
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  // Capacity going in, bytes written coming out. A stream longer than `size` fails in the decoder;
  // a shorter one succeeds and is caught by the comparison below.
  std::size_t decoded = out.size();
  // An empty file still has a (tiny) brotli stream; a buffer of zero bytes needs a valid pointer all the
  // same.
  std::array<std::uint8_t, 1> spare{};
  std::uint8_t* target = out.empty() ? spare.data() : reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded, target) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> AssetResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string decode_request_path(std::string_view request_path) {
  // Cutting the query and the slash comes before decoding, so an escaped %3F or %2F stays part of
  // the name.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string bytes;
  bytes.reserve(request_path.size());
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The output is not scanned again, so "%2541"
    // becomes "%41" and no more.
    if (request_path[i] == '%' && i + 2 < request_path.size() && hex_value(request_path[i + 1]) >= 0 &&
        hex_value(request_path[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(request_path[i + 1]) * 16 + hex_value(request_path[i + 2]));
      i += 2;
    } else {
      bytes += request_path[i];
    }
  }
  return is_valid_utf8(bytes) ? bytes : to_valid_utf8(bytes);
}

std::string_view content_type_for(std::string_view requested_path, std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
  const auto dot = requested_path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kBySuffix = {{
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  }};
  // Takes everything after the last dot, even across a slash: "v1.2/page" gives "2/page", which
  // matches nothing and falls to text/html. Case matters.
  const std::string_view suffix = requested_path.substr(dot + 1);
  for (const auto& [s, type] : kBySuffix) {
    if (s == suffix) return type;
  }
  return "text/html";
}

AssetResponse serve(AssetTable table, std::string_view request_path, const ServePolicy& policy) {
  std::string path = decode_request_path(request_path);
  if (path.empty()) {
    path = std::string(kPageName);
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // "settings" tries /settings, /settings.html, /settings/index.html and then /index.html; the
  // first key present wins.
  const std::array<std::string, 4> tries = {path, path + ".html", path + "/index.html",
                                            std::string(kPageName)};
  const EmbeddedAsset* found = nullptr;
  for (std::size_t i = 0; i < tries.size() && found == nullptr; ++i) {
    found = find_asset(table, "/" + tries[i]);
    if (found == nullptr && i + 1 < tries.size()) {
      log::debug(kShellLogTarget, "asset {} not found, trying {}", loggable(tries[i]),
                 loggable(tries[i + 1]));
    }
  }

  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", policy.origin);
  std::optional<std::string> bytes;
  if (found != nullptr) bytes = decompress_asset(*found);
  // Reached when no key matched and also when the matching entry is damaged; no further candidate
  // is tried after a damaged one.
  if (!bytes) {
    if (found != nullptr) log::error(kShellLogTarget, "asset {} could not be decompressed", found->key);
    log::error(kShellLogTarget, "asset not found: {}", loggable(path));
    response.status = 500;
    response.content_type = "text/plain";
    response.body = "asset not found: " + path;
    return response;
  }

  response.key = std::string(found->key);
  // Tests the key that answered, not the request: "settings" has no suffix, yet the page answering
  // for it still carries the policy.
  if (found->key.ends_with(".html")) {
    response.headers.emplace_back("Content-Security-Policy", policy.content_security_policy);
  }
  response.content_type = std::string(content_type_for(path, *bytes));
  response.body = std::move(*bytes);
  return response;
}

}  // namespace sorvin::shell
