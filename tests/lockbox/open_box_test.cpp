// Opening drops: the check order (first failure wins), the encodings, the payload reader and the length
// limits, with drops sealed by the stand-in backend's sealer and a recording store.
#include "lockbox/open_box.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "common/base64url.hpp"
#include "lockbox/lock_key.hpp"
#include "lockbox/payload.hpp"
#include "lockbox_sealer.hpp"
#include "support/log_capture.hpp"

namespace sorvin {
namespace {

constexpr const char* kAccount = "5a1c9e2f-3b4d-4c6e-8f70-1a2b3c4d5e6f";
constexpr const char* kDevice = "0f6b2a34-7c1d-4e8a-9b3f-2d5e6a7b8c9d";
constexpr const char* kBox = "9e8d7c6b-5a49-4838-a727-161504f3e2d1";
constexpr const char* kHost = "acme.wd5.myworkdayjobs.com";
// The clock reading for each drop, in seconds. Times in the tests are offsets from it, so results
// do not depend on the day they run.
constexpr std::int64_t kNow = 1'800'000'000;

// Records what reached the store decision; answers "stored" for every asked host.
class RecordingStore final : public LockboxStore {
 public:
  // An empty optional inside a successful result means the store answered and has nothing for this
  // host, which differs from Unanswered.
  std::expected<std::optional<std::int64_t>, Unanswered> stored_iat(std::string_view) override {
    return std::optional<std::int64_t>{};
  }
  bool previous_secret_state(std::string_view) override { return true; }
  // No box is remembered as stored, so the tests can open the same box id again and again and
  // still reach the store step.
  std::optional<std::string> stored_box_lookup(std::string_view) override { return std::nullopt; }
  void record_stored_box(std::string_view, std::string_view) override {}
  Stored store_phone_secret(std::string_view host, std::string_view, const SecretString& username,
                            const SecretString& password, PortalSource source) override {
    // Copies the secrets into plain strings, which the tests can compare after the originals are
    // gone.
    stores.push_back({std::string(host), std::string(username.view()), std::string(password.view()), source});
    return Stored::Yes;
  }
  struct Saved {
    std::string host, username, password;
    PortalSource source;
  };
  std::vector<Saved> stores;
};

class OpenBoxTest : public ::testing::Test {
 protected:
  // The public key is copied out before the pair moves into the context, because the sealer needs
  // it later. The context points at store_, so the recorder stays readable after a test moves the
  // context away.
  OpenBoxTest() {
    auto pair = generate_lock_key_pair();
    public_key_ = pair->public_key;
    context_.account_id = kAccount;
    context_.device_id = kDevice;
    context_.now = kNow;
    context_.key_pair = std::move(*pair);
    context_.asked_hosts = {kHost};
    context_.store = &store_;
  }

  // A drop that passes all checks: sealed a minute ago and valid for another hour, a lifetime of
  // 3660 seconds. Tests change single fields, so a refusal can be traced to that change.
  fake::DropSpec spec() const {
    fake::DropSpec s;
    s.account_id = kAccount;
    s.device_id = kDevice;
    s.box_id = kBox;
    s.host = kHost;
    s.iat = kNow - 60;
    s.exp = kNow + 3600;
    s.payload = fake::lockbox_payload_text("jane@example.com", "pa55word");
    return s;
  }
  // Returns an empty row on failure, since a fatal assertion cannot be used in a function that
  // returns a value; the test is already marked failed by then.
  BoxRow row(const fake::Json& drop) const {
    auto read = BoxRow::from_json(drop);
    EXPECT_TRUE(read) << drop.dump();
    return read ? *read : BoxRow{};
  }
  // Changes to the spec are sealed in, giving a drop that is consistent but has wrong contents.
  // Changes to the returned row come after sealing and act like damage on the way.
  BoxRow sealed(const fake::DropSpec& s) const { return row(fake::seal_lockbox_drop(public_key_, s)); }
  std::optional<BoxResult> open(const BoxRow& box) { return open_box(context_, box); }
  std::optional<BoxOutcome> outcome_of(const BoxRow& box) {
    auto r = open(box);
    return r ? std::optional(r->outcome) : std::nullopt;
  }

  LockboxPublicKey public_key_{};
  RecordingStore store_;
  BoxOpenContext context_;
};

TEST_F(OpenBoxTest, AGoodDropReachesTheStoreWithItsTextsAndSource) {
  struct Case {
    std::optional<std::string> origin;
    PortalSource source;
  };
  // The origin must match "web" exactly. A missing value, "phone" and even "Web" with a capital
  // all count as the phone.
  for (const Case& c : {Case{std::nullopt, PortalSource::Phone}, Case{"web", PortalSource::Web},
                        Case{"phone", PortalSource::Phone}, Case{"Web", PortalSource::Phone}}) {
    store_.stores.clear();
    auto s = spec();
    s.origin = c.origin;
    auto r = open(sealed(s));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (BoxResult{kBox, BoxOutcome::stored, std::string(kHost), false}));
    ASSERT_EQ(store_.stores.size(), 1u);
    EXPECT_EQ(store_.stores[0].username, "jane@example.com");
    EXPECT_EQ(store_.stores[0].password, "pa55word");
    EXPECT_EQ(store_.stores[0].source, c.source) << c.origin.value_or("(none)");
  }
}

TEST_F(OpenBoxTest, ChecksRunInOrderAndTheFirstFailureWins) {
  using Edit = std::function<void(fake::DropSpec&)>;
  using RowEdit = std::function<void(BoxRow&)>;
  // An edit works on the spec before sealing and a row_edit on the finished row; a null one is
  // skipped.
  struct Case {
    const char* name;
    Edit edit;
    RowEdit row_edit;
    BoxOutcome outcome;
  };
  const std::string upper_box = "9E8D7C6B-5A49-4838-A727-161504F3E2D1";
  const Case cases[] = {
      {"other device, everything else broken too",
       [](auto& s) {
         // The box id and the times are broken as well, and each would give malformed on its own.
         // The answer wrong_device shows that the device is compared before them.
         s.device_id = "1f6b2a34-7c1d-4e8a-9b3f-2d5e6a7b8c9d";
         s.box_id = "x";
         s.exp = s.iat;
       },
       nullptr, BoxOutcome::wrong_device},
      {"earlier key, also expired",
       [](auto& s) {
         // Has the right form for a key id but belongs to no key here. The drop is also long
         // expired, so wrong_key shows that the key is checked before the times.
         s.key_id = std::string(64, 'a');
         s.exp = kNow - 10'000;
       },
       nullptr, BoxOutcome::wrong_key},
      {"lifetime 604800 passes",
       [](auto& s) {
         s.iat = kNow - 100;
         // The longest lifetime allowed is seven days, 7 * 86,400 = 604,800 seconds, with the
         // limit itself included.
         s.exp = s.iat + 604'800;
       },
       nullptr, BoxOutcome::stored},
      {"lifetime 604801",
       [](auto& s) {
         s.iat = kNow - 100;
         s.exp = s.iat + 604'801;
       },
       nullptr, BoxOutcome::expired},
      {"now = exp + 600 passes",
       [](auto& s) {
         s.iat = kNow - 1000;
         // A drop stays good for 600 seconds after exp to allow for clocks that differ. Here exp +
         // 600 equals now, which still passes; one second more is expired.
         s.exp = kNow - 600;
       },
       nullptr, BoxOutcome::stored},
      {"now = exp + 601",
       [](auto& s) {
         s.iat = kNow - 1000;
         s.exp = kNow - 601;
       },
       nullptr, BoxOutcome::expired},
      {"iat = now + 600 passes",
       [](auto& s) {
         s.iat = kNow + 600;
         s.exp = kNow + 700;
       },
       nullptr, BoxOutcome::stored},
      {"iat = now + 601",
       [](auto& s) {
         s.iat = kNow + 601;
         // The expiry stays 99 seconds after iat, so the order of the two is fine and the refusal
         // comes from iat lying too far ahead. That counts as malformed, not expired.
         s.exp = kNow + 700;
       },
       nullptr, BoxOutcome::malformed},
      {"upper-case box id", [&](auto& s) { s.box_id = upper_box; }, nullptr, BoxOutcome::malformed},
      {"host with a capital", [](auto& s) { s.host = "Acme.wd5.myworkdayjobs.com"; }, nullptr,
       BoxOutcome::malformed},
      {"host with its scheme", [](auto& s) { s.host = std::string("https://") + kHost; }, nullptr,
       BoxOutcome::malformed},
      {"iat = exp", [](auto& s) { s.exp = s.iat; }, nullptr, BoxOutcome::malformed},
      {"enc with padding", nullptr, [](BoxRow& b) { b.enc += "="; }, BoxOutcome::malformed},
      {"ct with +", nullptr, [](BoxRow& b) { b.ct[3] = '+'; }, BoxOutcome::malformed},
      {"ct of 4n+1 characters", nullptr, [](BoxRow& b) { b.ct += "A"; }, BoxOutcome::malformed},
      {"enc of 31 bytes", nullptr,
       [](BoxRow& b) {
         // Decodes, shortens and encodes again, so the text is valid base64url and only the length
         // of the key is wrong.
         auto e = *base64url_decode(b.enc);
         e.pop_back();
         b.enc = base64url_encode(e);
       },
       BoxOutcome::malformed},
      {"ct of 527 bytes", nullptr,
       [](BoxRow& b) {
         // A sealed text is 16 bytes longer than its padded payload: 512 gives 528, 1024 gives
         // 1040 and 1536 gives 1552. One byte less than 528 fits none of these sizes.
         auto c = *base64url_decode(b.ct);
         c.pop_back();
         b.ct = base64url_encode(c);
       },
       BoxOutcome::malformed},
      {"ct of 1040 bytes", [](auto& s) { s.pad_to = 1024; }, nullptr, BoxOutcome::stored},
      {"ct of 1552 bytes", [](auto& s) { s.pad_to = 1536; }, nullptr, BoxOutcome::stored},
      {"ct of 1553 bytes", [](auto& s) { s.pad_to = 1537; }, nullptr, BoxOutcome::malformed},
      {"a flipped ciphertext byte", nullptr,
       [](BoxRow& b) {
         auto c = *base64url_decode(b.ct);
         // Flips a single bit and keeps the length, so the form checks pass and the failure shows
         // up only in decryption.
         c[7] ^= 1;
         b.ct = base64url_encode(c);
       },
       BoxOutcome::undecryptable},
      {"aad changed: another account sealed it",
       [](auto& s) { s.account_id = "6a1c9e2f-3b4d-4c6e-8f70-1a2b3c4d5e6f"; }, nullptr,
       BoxOutcome::undecryptable},
      {"origin is not sealed", nullptr, [](BoxRow& b) { b.origin = "web"; }, BoxOutcome::stored},
      {"padded with line feeds", [](auto& s) { s.payload += std::string(512 - s.payload.size(), '\n'); },
       nullptr, BoxOutcome::stored},
      {"padded with dots", [](auto& s) { s.payload += std::string(512 - s.payload.size(), '.'); }, nullptr,
       BoxOutcome::malformed},
      {"empty user name", [](auto& s) { s.payload = fake::lockbox_payload_text("", "p"); }, nullptr,
       BoxOutcome::malformed},
      {"empty password", [](auto& s) { s.payload = fake::lockbox_payload_text("u", ""); }, nullptr,
       BoxOutcome::malformed},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh good drop, so no edit leaks into the next one.
    auto s = spec();
    if (c.edit) c.edit(s);
    BoxRow box = sealed(s);
    if (c.row_edit) c.row_edit(box);
    EXPECT_EQ(outcome_of(box), c.outcome) << c.name;
  }
}

TEST_F(OpenBoxTest, TimeArithmeticThatWouldOverflowCountsAsExpired) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t iat, exp;
    BoxOutcome outcome;
  };
  // From kMin + 1 the lifetime is still beyond the largest 64-bit value. For the pair far in the
  // past, exp - iat is 10 and exp + 600 fits, but now - exp would overflow, so the order in which
  // the terms are combined matters.
  const Case cases[] = {
      {"iat at the minimum: exp - iat overflows", kMin, kNow + 3600, BoxOutcome::expired},
      {"iat just above the minimum", kMin + 1, kNow + 3600, BoxOutcome::expired},
      {"exp at the maximum: exp + 600 overflows", kNow - 60, kMax, BoxOutcome::expired},
      {"both far in the past, no overflow", kMin + 10, kMin + 20, BoxOutcome::expired},
      {"an ordinary drop", kNow - 60, kNow + 3600, BoxOutcome::stored},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the check below speaks of this drop and not of an earlier one that
    // was stored.
    store_.stores.clear();
    auto s = spec();
    s.iat = c.iat;
    s.exp = c.exp;
    EXPECT_EQ(outcome_of(sealed(s)), c.outcome) << c.name;
    if (c.outcome != BoxOutcome::stored) {
      EXPECT_TRUE(store_.stores.empty()) << c.name;
    }
  }
}

TEST_F(OpenBoxTest, AnAccountIdThatIsNotCanonicalMakesEveryDropMalformed) {
  context_.account_id = "acct-1";
  auto s = spec();
  // The sealer uses the same odd id, so the drop would decrypt. The refusal therefore comes from
  // the form of the id and not from a mismatch.
  s.account_id = "acct-1";
  EXPECT_EQ(outcome_of(sealed(s)), BoxOutcome::malformed);
}

TEST_F(OpenBoxTest, LengthsCountCharactersNotBytes) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  auto repeat = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += e_acute;
    return out;
  };
  struct Case {
    int u, p;
    BoxOutcome outcome;
  };
  // The limits are 254 characters for the user name and 256 for the password, and the other two
  // cases go one over. In bytes the first case is 508 and 512, which a byte count would refuse.
  for (const Case& c : {Case{254, 256, BoxOutcome::stored}, Case{255, 1, BoxOutcome::malformed},
                        Case{1, 257, BoxOutcome::malformed}}) {
    auto s = spec();
    s.payload = fake::lockbox_payload_text(repeat(c.u), repeat(c.p));
    // The two texts of the first case take 1020 bytes together, too many for a payload padded to
    // 512.
    s.pad_to = 1536;
    EXPECT_EQ(outcome_of(sealed(s)), c.outcome) << c.u << "/" << c.p;
  }
}

TEST_F(OpenBoxTest, WithoutAKeyEveryDropIsWrongKeyAndNothingIsOpened) {
  // Only the secret side is dropped; public_key_ stays, so the test can still seal proper drops.
  context_.key_pair.reset();
  auto other = spec();
  other.host = "not a host";
  test::LogCapture logs;
  const auto results = open_all_boxes(std::move(context_), {sealed(spec()), sealed(other)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (BoxResult{kBox, BoxOutcome::wrong_key, std::string(kHost), false}));
  // The host is reported only when it has a valid form, so the text from the drop is not passed
  // on.
  EXPECT_EQ(results[1], (BoxResult{kBox, BoxOutcome::wrong_key, std::nullopt, false}));
  EXPECT_TRUE(store_.stores.empty());
  // With no key, the refusals are returned but not logged, unlike the results in the next test.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(OpenBoxTest, EveryResultIsLoggedAndNoSecretIs) {
  test::LogCapture logs;
  auto bad = spec();
  // An expiry equal to iat gives a second outcome, so the log is checked for a refused drop as
  // well as a stored one.
  bad.exp = bad.iat;
  const auto results = open_all_boxes(std::move(context_), {sealed(spec()), sealed(bad)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(logs.count(std::string("lockbox: box ") + kBox + " -> stored"), 1);
  EXPECT_EQ(logs.count(std::string("lockbox: box ") + kBox + " -> malformed"), 1);
  EXPECT_TRUE(logs.never_contains("pa55word"));
  EXPECT_TRUE(logs.never_contains("jane@example.com"));
}

// A corpus of damaged drops: every text member cut, extended or changed byte by byte. None may crash, none
// may be stored, and every one gets exactly one refusal word.
TEST_F(OpenBoxTest, DamagedDropsAreRefusedNeverStored) {
  const BoxRow good = sealed(spec());
  // The fixed seed gives the same damage on each run, so the index printed with a failure leads
  // back to the same drop.
  std::mt19937 random(20261214);
  // Functions and not pointers, because each round works on a new copy of the row. The origin is
  // left out: it is not sealed, so a changed one would still be stored.
  std::vector<std::function<std::string&(BoxRow&)>> members = {
      [](BoxRow& b) -> std::string& { return b.enc; },
      [](BoxRow& b) -> std::string& { return b.ct; },
      [](BoxRow& b) -> std::string& { return b.box_id; },
      [](BoxRow& b) -> std::string& { return b.host; },
      [](BoxRow& b) -> std::string& { return b.key_id; },
      [](BoxRow& b) -> std::string& { return b.device_id; },
  };
  int refused = 0;
  for (int i = 0; i < 600; ++i) {
    BoxRow box = good;
    // Takes the six members in turn, so 600 rounds give each of them 100 tries.
    std::string& text = members[i % members.size()](box);
    switch (random() % 3) {
      case 0:
        // The new length runs from 0 to the full size, so a member can also end up empty or
        // unchanged.
        text.resize(random() % (text.size() + 1));
        break;
      case 1:
        text.push_back(static_cast<char>(random() % 256));
        break;
      default:
        // The mask is 1 to 255 and not 0, so the chosen byte is sure to change.
        if (!text.empty()) text[random() % text.size()] ^= static_cast<char>(1 + random() % 255);
    }
    // A cut to the full length changes nothing, and such a drop would rightly be stored.
    if (box == good) continue;
    store_.stores.clear();
    auto r = open(box);
    ASSERT_TRUE(r) << i;
    EXPECT_NE(r->outcome, BoxOutcome::stored) << i;
    EXPECT_TRUE(store_.stores.empty()) << i;
    ++refused;
  }
  // Guards against a corpus that is mostly skipped: at least 501 of the 600 rounds must have been
  // real damage.
  EXPECT_GT(refused, 500);
}

TEST(LockboxPayloadTest, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> read;
  };
  using P = std::pair<std::string, std::string>;
  // Accepted are an object with u and p in either order, extra members allowed, or an array of
  // exactly two strings. A repeated name is refused even when the member is otherwise ignored.
  // Only white space may follow the value, which is why line feeds work as padding and dots do
  // not.
  const Case cases[] = {
      {R"({"u":"a","p":"b"})", P{"a", "b"}},
      {R"(  {"p":"b","x":[1,{"y":null}],"u":"a"}  )", P{"a", "b"}},
      {R"({"u":"a","p":"b"}   )", P{"a", "b"}},
      {"{\"u\":\"a\",\"p\":\"b\"}\n\t ", P{"a", "b"}},
      {R"(["a","b"])", P{"a", "b"}},
      {R"({"u":"\u00e9\ud83d\ude00","p":"q\"\\"})", P{"\xC3\xA9\xF0\x9F\x98\x80", "q\"\\"}},
      {R"({"u":"a","p":"b","u":"c"})", std::nullopt},
      {R"({"u":"a","p":"b","x":1,"x":2})", std::nullopt},
      {R"({"u":"a"})", std::nullopt},
      {R"({"u":"a","p":1})", std::nullopt},
      {R"({"u":"a","p":"b"} x)", std::nullopt},
      {R"(["a","b","c"])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"({"u":"\ud800","p":"b"})", std::nullopt},
      {"{\"u\":\"a\xff\",\"p\":\"b\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_lockbox_payload(c.text);
    // Fatal, because the comparisons below read c.read, which is empty in the refusal rows.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->username.view(), c.read->first) << c.text;
      EXPECT_EQ(read->password.view(), c.read->second) << c.text;
    }
  }
}

TEST(Base64UrlDecodeTest, StrictUnpaddedTable) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  using B = std::vector<std::uint8_t>;
  // Four characters carry three bytes, so two or three left over give one or two bytes, while a
  // single one holds just 6 bits and is refused. In "AB" the values 0 and 1 make the bits 000000
  // 000001: the first eight are 0x00 and the last four are dropped.
  const Case cases[] = {
      {"", B{}},
      {"Zg", B{'f'}},
      {"Zm8", B{'f', 'o'}},
      {"Zm9v", B{'f', 'o', 'o'}},
      {"-_-_", B{0xfb, 0xff, 0xbf}},
      {"AB", B{0x00}},  // leftover bits are ignored
      {"Zg==", std::nullopt},
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm+v", std::nullopt},
      {"Zm/v", std::nullopt},
      {"Zm v", std::nullopt},
      {"Zm9v\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace sorvin
