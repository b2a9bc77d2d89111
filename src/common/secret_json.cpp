/*
 * Reads JSON by recursive descent and writes JSON strings, keeping decoded text in buffers that
 * are wiped or never regrown. The entry functions check the UTF-8 of the whole text, then a Reader
 * walks it once with a single forward cursor. Records and arrays keep top-level strings and
 * integers and merely check what is nested, while a document keeps every value in a Json and wipes
 * it when the read fails. The writers at the end expect the caller to have made room for the
 * longest possible escape.
 */
#include "common/secret_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "common/utf8.hpp"

namespace sorvin {
namespace {

// Bounds the recursion of skip_value, and so the stack that a deeply nested input can use.
constexpr std::size_t kMaxDepth = 64;
// As deep as the general reader goes by default.
constexpr std::size_t kMaxDocumentDepth = 128;

// Serves one read: a method that fails leaves the cursor wherever it stopped, and nothing rewinds
// it, so the failure has to end the whole read.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<SecretJsonObject> object() {
    skip_space();
    if (!eat('{')) return std::nullopt;
    SecretJsonObject members;
    skip_space();
    if (eat('}')) return finish(std::move(members));
    for (;;) {
      skip_space();
      SecretString key;
      if (!string(key)) return std::nullopt;
      for (const auto& [name, value] : members) {
        if (name == key.view()) return std::nullopt;
      }
      skip_space();
      if (!eat(':')) return std::nullopt;
      skip_space();
      SecretJsonValue value;
      if (!member_value(value)) return std::nullopt;
      members.emplace_back(std::string(key.view()), std::move(value));
      skip_space();
      if (eat('}')) return finish(std::move(members));
      // After a comma the loop demands another name, so {"a":1,} fails at its closing brace.
      if (!eat(',')) return std::nullopt;
    }
  }

  // A whole document, every value kept.
  std::optional<Json> document() {
    skip_space();
    Json out;
    const bool ok = json_value(out, 1);
    skip_space();
    // Checked together because a document that read well but has text after it also holds decoded
    // strings, which must be wiped before they are freed.
    if (!ok || pos_ != s_.size()) {
      wipe_strings(out);
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::vector<SecretJsonValue>> array() {
    skip_space();
    if (!eat('[')) return std::nullopt;
    std::vector<SecretJsonValue> items;
    skip_space();
    if (!eat(']')) {
      for (;;) {
        skip_space();
        SecretJsonValue value;
        if (!member_value(value)) return std::nullopt;
        items.push_back(std::move(value));
        skip_space();
        if (eat(']')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_space();
    // As in finish(), anything but white space after the closing bracket refuses the whole text,
    // although the items themselves read.
    if (pos_ != s_.size()) return std::nullopt;
    return items;
  }

 private:
  std::optional<SecretJsonObject> finish(SecretJsonObject members) {
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return members;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Needs a cursor before the end; callers test at_end() first, or have just matched a byte there.
  char peek() const { return s_[pos_]; }
  bool eat(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Expects a fresh `out`, since `text` and `integer` are set just for their own kinds. A value of
  // kind Other has still been checked to its end.
  bool member_value(SecretJsonValue& out) {
    if (at_end()) return false;
    if (peek() == '"') {
      out.kind = SecretJsonValue::Kind::String;
      return string(out.text);
    }
    if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
    out.kind = SecretJsonValue::Kind::Other;
    return skip_value(1);
  }

  // Decodes a string into `out`, reserved once for the raw length (decoding never grows a string).
  bool string(SecretString& out) {
    if (!eat('"')) return false;
    std::size_t end = pos_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    // The scan steps two bytes over a backslash, so an escaped quote does not end the string. A
    // backslash as the last byte carries `end` past the size, which this test catches along with a
    // missing quote.
    if (end >= s_.size()) return false;
    std::string buf;
    buf.reserve(end - pos_);
    bool ok = true;
    while (ok && pos_ < end) {
      const char c = s_[pos_++];
      // JSON wants control characters escaped, so a raw line break or tab inside a string refuses
      // it.
      if (static_cast<unsigned char>(c) < 0x20) {
        ok = false;
      } else if (c != '\\') {
        buf.push_back(c);
      } else {
        ok = escape(buf);
      }
    }
    pos_ = end + 1;
    // A failed string passes through `out` too, so that clearing it wipes the part already
    // decoded.
    out = SecretString(std::move(buf));
    if (!ok) out.clear();
    return ok;
  }

  bool hex4(char32_t& out) {
    // The subtraction cannot wrap, because the cursor never passes the end of the text here.
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Entered with the cursor just after the backslash; appends the decoded bytes to `buf`, or fails
  // on a letter JSON does not define.
  bool escape(std::string& buf) {
    if (at_end()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf.push_back(c);
        return true;
      case 'b':
        buf.push_back('\b');
        return true;
      case 'f':
        buf.push_back('\f');
        return true;
      case 'n':
        buf.push_back('\n');
        return true;
      case 'r':
        buf.push_back('\r');
        return true;
      case 't':
        buf.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    char32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate with no high one before it stands for no character and has no UTF-8 form.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return false;
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // UTF-8 by size, six bits to each following byte: 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes
    // 0xE2 0x82 0xAC.
    if (cp < 0x80) {
      buf.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      buf.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      buf.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      buf.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ > start;
  }

  // A number by the JSON grammar; an integer that fits 64 bits is kept.
  bool number(SecretJsonValue& out) {
    const std::size_t start = pos_;
    eat('-');
    if (at_end()) return false;
    // A leading zero stands alone. For "01" the number ends after the 0, and the caller then
    // refuses the 1 where it expects a comma, a bracket or the end.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    out.kind = SecretJsonValue::Kind::Other;
    if (integral) {
      std::int64_t v = 0;
      // Overflow is no error here: 9223372036854775808 is well-formed but one too large, so it
      // stays Other.
      const auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
      if (ec == std::errc() && ptr == s_.data() + pos_) {
        out.kind = SecretJsonValue::Kind::Integer;
        out.integer = v;
      }
    }
    return true;
  }

  // One value of any kind into `out`; `depth` counts the containers it sits in, itself included.
  bool json_value(Json& out, std::size_t depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '"': {
        SecretString text;
        if (!string(text)) return false;
        // The document's copy gets a buffer of exactly its size; the decoding buffer is wiped as `text` goes.
        out = Json(std::string());
        std::string& target = out.get_ref<std::string&>();
        target.reserve(text.size());
        target.assign(text.view());
        return true;
      }
      // The value is set before the word is checked; that is harmless, since a false return makes
      // the caller drop it.
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      case '{':
        return json_object(out, depth);
      case '[':
        return json_array(out, depth);
      default:
        return json_number(out);
    }
  }

  bool json_object(Json& out, std::size_t depth) {
    // The outermost container is at depth 1, so 128 nested ones pass and the next is refused.
    // Scalars are not tested, so one may sit inside the deepest container.
    if (depth > kMaxDocumentDepth) return false;
    ++pos_;
    out = Json::object();
    skip_space();
    if (eat('}')) return true;
    for (;;) {
      skip_space();
      SecretString key;
      if (!string(key)) return false;
      if (out.contains(std::string(key.view()))) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      Json value;
      if (!json_value(value, depth + 1)) {
        // The half-read value belongs to no container yet, so it is wiped here. Members already in
        // `out` are left to the caller, which does the same with its own value, up to document().
        wipe_strings(value);
        return false;
      }
      add_member(out.get_ref<Json::object_t&>(), std::string(key.view()), std::move(value));
      skip_space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // The object's members sit in a vector of pairs whose keys are const: growing it would copy every pair,
  // values and their strings included, and free the old ones as they are. Grown by hand instead, with the
  // values moved (their strings change owner, not place).
  static void add_member(Json::object_t& members, std::string key, Json value) {
    if (members.size() == members.capacity()) {
      Json::object_t bigger;
      // Room goes 0, 4, 8, 16, so adding many members moves each value a small number of times on
      // average.
      bigger.reserve(std::max<std::size_t>(4, 2 * members.capacity()));
      // Names are const in the pair and so get copied; the values are moved, which leaves no
      // string contents behind in the old vector.
      for (auto& [name, member] : members) bigger.emplace_back(name, std::move(member));
      members.swap(bigger);
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  bool json_array(Json& out, std::size_t depth) {
    if (depth > kMaxDocumentDepth) return false;
    ++pos_;
    out = Json::array();
    skip_space();
    if (eat(']')) return true;
    for (;;) {
      skip_space();
      Json value;
      if (!json_value(value, depth + 1)) {
        wipe_strings(value);
        return false;
      }
      // Array items have no const part, so unlike object members they can be moved when the array
      // grows, and the plain push_back will do.
      out.push_back(std::move(value));
      skip_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // Numbers as the general reader keeps them: a non-negative integer unsigned, a negative one signed, one
  // that fits neither and any fraction or exponent as a double; a double out of range is refused.
  bool json_number(Json& out) {
    const std::size_t start = pos_;
    SecretJsonValue probe;
    // The grammar is checked first because from_chars is looser: it would take "01", ".5" or
    // "inf".
    if (!number(probe)) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (probe.kind == SecretJsonValue::Kind::Integer && *first == '-') {
      out = probe.integer;
      return true;
    }
    const bool integral =
        std::string_view(first, pos_ - start).find_first_of(".eE") == std::string_view::npos;
    // Read again as unsigned, so that 18446744073709551615 keeps its exact value. One more than
    // that, or an integer below the signed range, falls through to the double.
    if (integral && *first != '-') {
      std::uint64_t u = 0;
      const auto [ptr, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && ptr == last) {
        out = u;
        return true;
      }
    }
    double d = 0;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range && ptr == last) {
      // Out of range either way: the general reader decides, so a number too small to hold reads as the
      // zero it reads there, and one too large is refused as it is there.
      auto general = parse_json(std::string_view(first, static_cast<std::size_t>(last - first)));
      if (!general || !general->is_number()) return false;
      out = std::move(*general);
      return true;
    }
    if (ec != std::errc() || ptr != last) return false;
    out = d;
    return true;
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a word cut short, such as "tru", compares unequal
    // instead of reading beyond it.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool skip_value(std::size_t depth) {
    // Scalars count as well, unlike in json_value: 64 nested arrays pass if the innermost is
    // empty, but a number inside it would be at depth 65 and is refused.
    if (depth > kMaxDepth || at_end()) return false;
    switch (peek()) {
      case '"': {
        // Decoded even though it is dropped, since that is what checks the escapes; the destructor
        // wipes the result.
        SecretString ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      case '{':
      case '[':
        break;
      default: {
        SecretJsonValue ignored;
        return number(ignored);
      }
    }
    const bool is_object = peek() == '{';
    const char close = is_object ? '}' : ']';
    ++pos_;
    skip_space();
    if (eat(close)) return true;
    // One list for each object, so a name may recur at another level but not twice in the same
    // object. It stays empty for arrays.
    std::vector<std::string> names;
    for (;;) {
      skip_space();
      if (is_object) {
        SecretString key;
        if (!string(key)) return false;
        for (const auto& name : names) {
          if (name == key.view()) return false;
        }
        names.emplace_back(key.view());
        skip_space();
        if (!eat(':')) return false;
        skip_space();
      }
      if (!skip_value(depth + 1)) return false;
      skip_space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<SecretJsonObject> read_secret_json_object(std::string_view text) {
  // The Reader copies bytes from 0x80 up without looking at them, so ill-formed UTF-8 has to be
  // refused before it starts.
  if (!is_valid_utf8(text)) return std::nullopt;
  return Reader(text).object();
}

std::optional<Json> read_secret_json_document(std::string_view text) {
  if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    return Reader(text).document();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory
  }
}

std::optional<std::vector<SecretJsonValue>> read_secret_json_array(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return Reader(text).array();
}

namespace {

// True when one of the eight bytes of `word` must be escaped: below 0x20, a quote or a backslash. Each test
// is exact about whether any byte matches (borrows only disturb the bits above the first match).
constexpr bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // Subtracts `n` from every byte at once and looks at the high bits: 0x1F - 0x20 borrows and
  // gives 0xFF, a match, while 0x20 gives 0. `& ~x` drops bytes that had their high bit set
  // already, such as those of UTF-8 sequences.
  const auto has_below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  // The xor turns a quote or backslash into zero, the one byte value below 1.
  return (has_below(word, 0x20) | has_below(word ^ (kOnes * '"'), 1) | has_below(word ^ (kOnes * '\\'), 1)) !=
         0;
}

// Writes one, two or six bytes and returns the position after them; the caller has made sure of
// the room.
char* put_json_char(char* dest, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  // 0x7F and the bytes of UTF-8 sequences go out unchanged.
  if (b >= 0x20 && c != '"' && c != '\\') {
    *dest = c;
    return dest + 1;
  }
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    default:
      break;
  }
  if (short_form != 0) {
    dest[0] = '\\';
    dest[1] = short_form;
    return dest + 2;
  }
  std::memcpy(dest, "\\u00", 4);
  dest[4] = kHex[b >> 4];
  dest[5] = kHex[b & 0x0F];
  return dest + 6;
}

}  // namespace

char* write_json_string(char* dest, std::string_view value, bool& ascii) {
  *dest++ = '"';
  const char* in = value.data();
  const char* const end = in + value.size();
  std::uint64_t seen = 0;  // every byte read, or-ed together: its high bits tell whether all were ASCII
  // Runs with nothing to escape, the usual case, go eight bytes at a time.
  while (end - in >= 8) {
    std::uint64_t word;
    // memcpy, because the text may start at any address and a direct 64-bit load needs alignment.
    std::memcpy(&word, in, 8);
    seen |= word;
    if (!word_needs_escape(word)) {
      std::memcpy(dest, in, 8);
      dest += 8;
      in += 8;
      continue;
    }
    // A word with something to escape goes byte by byte, all eight of them, and the loop then
    // tries the next word whole.
    for (const char* stop = in + 8; in != stop; ++in) dest = put_json_char(dest, *in);
  }
  for (; in != end; ++in) {
    // Through unsigned char, because a negative char would be sign-extended and set bits in all
    // eight bytes.
    seen |= static_cast<unsigned char>(*in);
    dest = put_json_char(dest, *in);
  }
  *dest++ = '"';
  ascii = (seen & 0x8080808080808080) == 0;
  return dest;
}

char* write_json_string(char* dest, std::string_view value) {
  bool ascii = false;
  return write_json_string(dest, value, ascii);
}

void append_json_string(std::string& out, std::string_view value) {
  // Kept as an offset, since the size changes twice below.
  const std::size_t at = out.size();
  // Within the room the caller reserved, so the buffer does not move.
  out.resize(at + 2 + 6 * value.size());
  char* const end = write_json_string(out.data() + at, value);
  // Cuts off the unused part of the worst case. A letter and a line feed get 2 + 6 * 2 = 14 bytes
  // and use five: two quotes, the letter, a backslash and an n.
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace sorvin
