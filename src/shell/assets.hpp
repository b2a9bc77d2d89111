// The panel's files, built into the program, and how a request of the app origin is answered from them.
//
// The table is made at build time by tools/asset-packer from the front end's build output: one entry per
// file, keyed by its URL path ("/index.html", "/assets/…"), holding the file compressed with brotli, sorted
// by key. Nothing is read from disk or the network at run time; each request decompresses its entry afresh.
// `serve` is pure (no shell, no GTK): the windowed shell hands it the request path and sends back what it
// answers. Everything here is read-only and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvin::shell {

// The panel's page is served under this scheme; the origin is what the page sees as 'self'.
inline constexpr std::string_view kAppScheme = "sorvin";
inline constexpr std::string_view kAppOrigin = "sorvin://localhost";
// The page the panel window opens.
inline constexpr std::string_view kAppPageUrl = "sorvin://localhost/index.html";

struct EmbeddedAsset {
  std::string_view key;                      // URL path with one leading "/"
  std::span<const std::uint8_t> compressed;  // brotli
  std::size_t size = 0;                      // bytes once decompressed
};

// Sorted by key (byte order), keys unique.
using AssetTable = std::span<const EmbeddedAsset>;

// The table compiled into this program (generated at build time).
AssetTable embedded_panel_assets();

// The entry with exactly this key, or null.
const EmbeddedAsset* find_asset(AssetTable table, std::string_view key);

// The entry's original bytes; none when the compressed bytes are damaged or decode to another length.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The headers every answer carries, from the application context.
struct ServePolicy {
  std::string content_security_policy;  // sent with pages (names ending ".html") only
  std::string origin;                   // Access-Control-Allow-Origin of every answer
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The table key that answered; empty for the 500 answer.
  std::string key;

  // The value of header `name` (exact name), if sent.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The request's path as the table knows it: no query or fragment, one trailing "/" dropped, percent escapes
// decoded (bytes that do not form UTF-8 become U+FFFD; a "%" not followed by two hex digits stays as it is).
std::string decode_request_path(std::string_view request_path);

// The content type of `bytes` served for `requested_path`: PNG and WOFF/WOFF2 by their signature, else by the
// path's last dot suffix, "text/html" when none is known.
std::string_view content_type_for(std::string_view requested_path, std::string_view bytes);

// Answers a request of the app origin. `request_path` is the URL path as requested (a query or fragment is
// ignored). Unknown paths get the page; if even the page is missing, 500 with a plain-text body.
AssetResponse serve(AssetTable table, std::string_view request_path, const ServePolicy& policy);

}  // namespace sorvin::shell
