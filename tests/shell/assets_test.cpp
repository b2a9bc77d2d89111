// The embedded panel files and the answers the app origin gives from them.
#include "shell/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "support/log_capture.hpp"
#include "support/test_asset_table.hpp"

namespace sorvin::shell {
namespace {

using ::testing::ElementsAre;

// The content policy and the allowed origin. The tests expect the origin on every answer, errors
// included, but the policy only on answers made from an HTML file.
const ServePolicy kPolicy{"default-src 'self'", "sorvin://localhost"};

const std::string kPage = "<!doctype html><title>page</title>";
// The explicit length takes exactly the eight signature bytes. What follows is no real picture, so
// the type must come from the start of the file alone.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-rest";
const std::string kWoff2 = "wOF2-font-bytes";
const std::string kWoff = "wOFF-font-bytes";

using test::TestAssetTable;

// A small site: a page, a page in a folder, the page's script and style sheet, pictures and fonts.
const TestAssetTable& site() {
  // Built once and shared by the tests that only read it. Tests that need a damaged or incomplete
  // table make their own.
  static const TestAssetTable table({
      {"/index.html", kPage},
      {"/guide.html", "<p>guide</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/assets/index-Ab-1.js", "console.log(1);"},
      {"/assets/index-X.css", "body{margin:0}"},
      {"/assets/face.png", kPng},
      {"/assets/mono.woff2", kWoff2},
      {"/assets/mono.woff", kWoff},
      {"/assets/sprite.png.bin", kWoff2},  // the signature wins over the suffix
      {"/data.json", "{}"},
      {"/logo.svg", "<svg/>"},
      {"/favicon.ico", "ico"},
      {"/notes for you.txt", "text"},
      {"/empty.bin", ""},
  });
  return table;
}

// --- serving ---

struct ServeCase {
  std::string name;
  std::string path;
  // The table entry expected to answer, which may differ from the path: "/settings" is answered by
  // "/index.html".
  std::string key;  // "" for a 500
  int status = 200;
  std::string content_type;
  bool csp = false;
};

TEST(Serve, RequestTable) {
  const TestAssetTable& t = site();
  // 100,001 characters that match no file, so the request has to run through every try and still
  // end at the page.
  const std::string long_path = "/" + std::string(100000, 'a');
  // A path is tried as it stands, then with ".html", then as a folder with "/index.html", and last
  // as the page itself. "/docs" misses "docs" and "docs.html" and is found as "docs/index.html".
  // The raw NUL case gives its length, 12, because a plain literal would end at "/guide" and find
  // the guide instead of the page.
  const std::vector<ServeCase> cases = {
      {"OriginRoot", "", "/index.html", 200, "text/html", true},
      {"LoneSlash", "/", "/index.html", 200, "text/html", true},
      {"Page", "/index.html", "/index.html", 200, "text/html", true},
      {"PageAndOneSlash", "/index.html/", "/index.html", 200, "text/html", true},
      {"QueryAndFragment", "/index.html?x=1#top", "/index.html", 200, "text/html", true},
      {"UnknownPathGetsThePage", "/settings", "/index.html", 200, "text/html", true},
      {"HtmlSuffixTried", "/guide", "/guide.html", 200, "text/html", true},
      {"FolderPageTried", "/docs", "/docs/index.html", 200, "text/html", true},
      {"FolderPageWithSlash", "/docs/", "/docs/index.html", 200, "text/html", true},
      {"Script", "/assets/index-Ab-1.js", "/assets/index-Ab-1.js", 200, "text/javascript", false},
      {"EscapedHyphens", "/assets/index%2DAb%2d1.js", "/assets/index-Ab-1.js", 200, "text/javascript", false},
      {"StyleSheet", "/assets/index-X.css", "/assets/index-X.css", 200, "text/css", false},
      {"Png", "/assets/face.png", "/assets/face.png", 200, "image/png", false},
      {"Woff2", "/assets/mono.woff2", "/assets/mono.woff2", 200, "application/font-woff", false},
      {"Woff", "/assets/mono.woff", "/assets/mono.woff", 200, "application/font-woff", false},
      {"SignatureBeatsSuffix", "/assets/sprite.png.bin", "/assets/sprite.png.bin", 200,
       "application/font-woff", false},
      {"Json", "/data.json", "/data.json", 200, "application/json", false},
      {"Svg", "/logo.svg", "/logo.svg", 200, "image/svg+xml", false},
      {"Icon", "/favicon.ico", "/favicon.ico", 200, "image/vnd.microsoft.icon", false},
      {"EscapedSpace", "/notes%20for%20you.txt", "/notes for you.txt", 200, "text/plain", false},
      {"EmptyFile", "/empty.bin", "/empty.bin", 200, "application/octet-stream", false},
      // A missing file is answered with the page, typed by the suffix that was asked for.
      {"MissingPng", "/missing.png", "/index.html", 200, "text/html", true},
      {"MissingStyleSheet", "/missing.css", "/index.html", 200, "text/css", true},
      // Hostile or broken paths: none leaves the table, each gets the page or the file it names.
      {"DotDot", "/assets/../../../etc/passwd", "/index.html", 200, "text/html", true},
      {"DotDotToAFile", "/assets/../index.html", "/index.html", 200, "text/html", true},
      {"EscapedSlash", "/assets%2Findex-X.css", "/assets/index-X.css", 200, "text/css", false},
      {"EscapedSlashAtEnd", "/index.html%2F", "/index.html", 200, "text/html", true},
      {"InvalidUtf8", "/a%FFb", "/index.html", 200, "text/html", true},
      {"Nul", "/index.html%00", "/index.html", 200, "text/html", true},
      {"RawNul", std::string("/guide\0.html", 12), "/index.html", 200, "text/html", true},
      {"BrokenEscapes", "/%zz%4%", "/index.html", 200, "text/html", true},
      {"VeryLong", long_path, "/index.html", 200, "text/html", true},
      {"NoLeadingSlash", "guide", "/guide.html", 200, "text/html", true},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AssetResponse r = serve(t.table(), c.path, kPolicy);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.key, c.key);
    // For a missing file the type still follows the path asked for: "/missing.css" gives the
    // page's bytes as text/css. "/missing.png" gives text/html, because a PNG is known by its
    // signature and the page has none.
    EXPECT_EQ(r.content_type, c.content_type);
    // The body is compared with the file of the expected key, which also shows that it was
    // decompressed correctly.
    EXPECT_EQ(r.body, t.file(c.key));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "sorvin://localhost");
    if (c.csp) {
      EXPECT_EQ(r.header("Content-Security-Policy"), "default-src 'self'");
    } else {
      EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
    }
  }
}

// A path that misses three times gives three lines, each naming the failed key without its leading
// slash and the one tried next. The last try finds the page and adds no line.
TEST(Serve, EachMissIsLoggedAtDebugNamingTheNextTry) {
  const TestAssetTable& t = site();
  test::LogCapture logs;
  (void)serve(t.table(), "/settings", kPolicy);
  std::vector<std::string> debug;
  for (const auto& r : logs.records_at(log::Level::Debug, "sorvin_worker_lib::shell"))
    debug.push_back(r.message);
  EXPECT_THAT(debug, ElementsAre("asset settings not found, trying settings.html",
                                 "asset settings.html not found, trying settings/index.html",
                                 "asset settings/index.html not found, trying index.html"));

  // A found file logs nothing; control characters and huge paths never reach a log line as they are.
  logs.clear();
  (void)serve(t.table(), "/index.html", kPolicy);
  EXPECT_TRUE(logs.lines().empty());
  (void)serve(t.table(), "/x%00%0Ay", kPolicy);
  // The path decodes to x, NUL, line feed, y. The log shows both control characters as escapes, so
  // a request cannot break a line in two.
  EXPECT_TRUE(logs.contains("asset x\\x00\\x0ay not found, trying x\\x00\\x0ay.html"));
  // The length is given because "\0" as a plain C string is empty, and an empty text is contained
  // in every line.
  logs.expect_never_contains(std::string_view("\0", 1));
  logs.expect_never_contains("\n");
  logs.clear();
  (void)serve(t.table(), "/" + std::string(5000, 'b'), kPolicy);
  // A line names the path twice, so without shortening it would pass 10,000 characters here.
  for (const std::string& line : logs.lines()) EXPECT_LT(line.size(), 600u);
}

// With no "/index.html" the last fallback fails too. The body names the file first asked for, and
// both "/" and the empty path ask for index.html.
TEST(Serve, WithoutThePageUnknownPathsGet500) {
  TestAssetTable t({{"/assets/index-X.css", "body{}"}});
  struct Case {
    std::string path;
    std::string body;
  };
  for (const Case& c : {Case{"/settings", "asset not found: settings"},
                        Case{"/", "asset not found: index.html"}, Case{"", "asset not found: index.html"}}) {
    SCOPED_TRACE(c.path);
    test::LogCapture logs;
    const AssetResponse r = serve(t.table(), c.path, kPolicy);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.key, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "sorvin://localhost");
    EXPECT_FALSE(r.header("Content-Security-Policy").has_value());
    // The misses on the way are debug lines; only the final failure is logged as an error, once
    // per request.
    EXPECT_EQ(logs.records_at(log::Level::Error, "sorvin_worker_lib::shell").size(), 1u);
  }
  // The one file there is still served.
  EXPECT_EQ(serve(t.table(), "/assets/index-X.css", kPolicy).status, 200);
}

TEST(Serve, ADamagedEntryIsA500NotACrash) {
  TestAssetTable t({{"/index.html", kPage}, {"/app.js", "let a = 1;"}});
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0x00, 0x13};
  t.entries()[1].compressed = junk;  // "/index.html" sorts after "/app.js"
  // "let a = 1;" has 10 bytes, so the data still unpacks but does not match the recorded size of
  // 3. That must fail just as undecodable data does.
  t.entries()[0].size = 3;           // "/app.js": the wrong length
  EXPECT_FALSE(decompress_asset(t.entries()[0]).has_value());
  EXPECT_FALSE(decompress_asset(t.entries()[1]).has_value());
  test::LogCapture logs;
  const AssetResponse r = serve(t.table(), "/", kPolicy);
  EXPECT_EQ(r.status, 500);
  // The answer is the same as for a missing page; only the log line tells that the entry was there
  // but damaged.
  EXPECT_EQ(r.body, "asset not found: index.html");
  EXPECT_TRUE(logs.contains("asset /index.html could not be decompressed"));
}

TEST(Serve, RequestPathDecoding) {
  // The order of the steps shows in the results. The query and fragment are cut before decoding,
  // so "%3F" survives as a question mark. One closing slash is dropped before decoding too, so
  // "/%2F" stays "//". Bytes that are not UTF-8 become the replacement character EF BF BD, and
  // broken escapes stay as written. The split literal keeps "b" from being read as part of the hex
  // escape before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%2Db", "/a-b"},
      {"/a/", "/a"},
      {"//", "/"},
      {"/a?b/#c", "/a"},
      {"/a#b?c", "/a"},
      {"/%3F", "/?"},
      {"/a%FFb",
       "/a\xEF\xBF\xBD"
       "b"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%E2%82", "/\xEF\xBF\xBD"},
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/%", "/%"},
      {"/a%00b", std::string("/a\0b", 4)},
      {"/%2F", "//"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(decode_request_path(in), out) << in;
  }
}

TEST(Serve, ContentTypeBySignatureThenSuffix) {
  // A full signature wins over the suffix. Otherwise the text after the last dot of the file name
  // decides, in lower case only: "x.JS" is not a script, and the dot in "dir.v1/file" belongs to
  // the folder. An unknown or absent suffix gives text/html.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"x.css", kPng, "image/png"},
      {"x.js", kWoff, "application/font-woff"},
      {"x.mjs", "", "text/javascript"},
      {"x.txt", std::string("\x89PNG", 4), "text/plain"},  // a cut signature is no signature
      {"x.JS", "", "text/html"},
      {"archive.tar.gz", "", "text/html"},
      {"dir.v1/file", "", "text/html"},
      {"noext", "", "text/html"},
      {"trailing.", "", "text/html"},
  };
  for (const auto& [path, bytes, type] : cases) {
    EXPECT_EQ(content_type_for(path, bytes), type) << path;
  }
}

// --- the table built into this program ---

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened reads
  // as empty.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compares the table with the front end's build folder as it is when the test runs, so a folder
// rebuilt with other content needs this program rebuilt as well.
TEST(EmbeddedAssets, EveryFileOfTheFrontEndDecompressesToItsBytes) {
  const AssetTable table = embedded_panel_assets();
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SORVIN_PANEL_DIST)) {
    if (e.is_regular_file()) {
      // Turns a file of the folder into the form of a table key: "assets/a.js" below it becomes
      // "/assets/a.js", with forward slashes on every platform.
      files.insert("/" + e.path().lexically_relative(SORVIN_PANEL_DIST).generic_string());
    }
  }
  std::set<std::string> keys;
  for (std::size_t i = 0; i < table.size(); ++i) {
    keys.insert(std::string(table[i].key));
    if (i > 0) {
      EXPECT_LT(table[i - 1].key, table[i].key) << "sorted and unique";
    }
    const auto bytes = decompress_asset(table[i]);
    ASSERT_TRUE(bytes.has_value()) << table[i].key;
    // The key's leading slash is removed first; joining an absolute path would discard the folder
    // in front of it.
    EXPECT_EQ(*bytes, read_file(std::filesystem::path(SORVIN_PANEL_DIST) / table[i].key.substr(1)))
        << table[i].key;
  }
  // Equal sets mean that no file was left out and that no entry lacks its file.
  EXPECT_EQ(keys, files);
  EXPECT_TRUE(keys.contains("/index.html"));
}

// A reference of a document at `from` as a table key; none for data URLs.
std::optional<std::string> key_of_reference(const std::string& from, std::string ref) {
  if (ref.starts_with("data:")) return std::nullopt;
  ref = ref.substr(0, ref.find_first_of("?#"));
  // A relative reference starts from the folder of its document: "../logo.svg" in
  // "/assets/index-X.css" becomes "/assets/../logo.svg" and then "/logo.svg". This works on the
  // text alone and touches no disk.
  std::filesystem::path base =
      ref.starts_with("/") ? std::filesystem::path(ref) : std::filesystem::path(from).parent_path() / ref;
  return base.lexically_normal().generic_string();
}

std::vector<std::string> matches(const std::string& text, const std::regex& pattern, int group) {
  std::vector<std::string> out;
  // The iterator refers to the text and the pattern without copying them, so both must outlive the
  // loop. The matches are copied out as strings.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[group].str());
  }
  return out;
}

TEST(EmbeddedAssets, ThePageIsOneModuleScriptAndOneStyleSheetAndEveryReferenceResolves) {
  const AssetTable table = embedded_panel_assets();
  const AssetResponse page = serve(table, "/", kPolicy);
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;

  // No inline script, no style element, no style attribute, no handler attribute, nothing remote.
  EXPECT_EQ(matches(html, std::regex("<script\\b[^>]*>"), 0).size(), 1u);
  // With the count above, this proves that the page's only script tag is the external module.
  EXPECT_EQ(
      matches(html, std::regex("<script type=\"module\" crossorigin src=\"[^\"]+\"></script>"), 0).size(),
      1u);
  EXPECT_EQ(matches(html, std::regex("<link rel=\"stylesheet\" crossorigin href=\"[^\"]+\""), 0).size(), 1u);
  EXPECT_TRUE(matches(html, std::regex("<style\\b|\\sstyle=|\\son[a-z]+=", std::regex::icase), 0).empty());
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

  const std::regex attribute("\\s(?:src|href)=\"([^\"]*)\"");
  const std::regex css_url("url\\(\\s*['\"]?([^'\")]+)['\"]?\\s*\\)");
  // Covers the quoted form of an import; one written with url(...) is found by the pattern above.
  const std::regex css_import("@import\\s+['\"]([^'\"]+)['\"]");
  std::vector<std::pair<std::string, std::string>> references;  // (document, reference)
  for (const std::string& ref : matches(html, attribute, 1)) references.emplace_back("/index.html", ref);
  std::set<std::string> checked;
  // The list grows while it is walked, as style sheets add their own references, so the loop goes
  // by index and reads the size afresh each round.
  for (std::size_t i = 0; i < references.size(); ++i) {
    // These refer into the vector. The emplace_back calls below can move its elements, so after
    // them only key may be used.
    const auto& [from, ref] = references[i];
    SCOPED_TRACE(from + " -> " + ref);
    EXPECT_EQ(ref.find("://"), std::string::npos) << "remote reference";
    const auto key = key_of_reference(from, ref);
    // Data URLs have no key. A key already seen is skipped, which also ends the walk when style
    // sheets import each other.
    if (!key || !checked.insert(*key).second) continue;
    // Looked up directly, because serve would answer a missing file with the page and status 200.
    const EmbeddedAsset* found = find_asset(table, *key);
    ASSERT_NE(found, nullptr) << "not in the table: " << *key;
    if (key->ends_with(".css")) {
      const AssetResponse sheet = serve(table, *key, kPolicy);
      EXPECT_EQ(sheet.content_type, "text/css");
      for (const auto& r : matches(sheet.body, css_url, 1)) references.emplace_back(*key, r);
      for (const auto& r : matches(sheet.body, css_import, 1)) references.emplace_back(*key, r);
    } else if (key->ends_with(".js")) {
      EXPECT_EQ(serve(table, *key, kPolicy).content_type, "text/javascript");
    }
  }
  // At least the script and the style sheet must have been followed; otherwise a pattern that
  // matches nothing would let the loop pass.
  EXPECT_GE(checked.size(), 2u);
}

}  // namespace
}  // namespace sorvin::shell
