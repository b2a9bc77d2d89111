// The kept files read entry by entry down to the bytes: damage to one entry is set aside by itself and never
// costs another, and what cannot be used at all is said and moved aside, never acted on.
#include "worker/kept_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "hold_cache/held_picks.hpp"
#include "logging/worker_log_target.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"
#include "worker/receipt.hpp"

namespace sorvin {
namespace kept_list_test {
namespace {

namespace fs = std::filesystem;

PullPick pick_of(const std::string& id) {
  PullPick p;
  p.pick_id = id;
  p.job = PullJob{"Acme", "Engineer", "https://acme.example/" + id, "workday"};
  return p;
}

Json body_of(const std::string& id, Json extra = Json::object()) {
  Json body = {{"pick_id", id}, {"outcome", "submitted_confirmed"}, {"idempotency_key", "key-" + id}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

std::string entry_text(const std::string& id, Json extra = Json::object()) {
  return dump_json(Json{{"pick", held_pick_json(pick_of(id))}, {"body", body_of(id, std::move(extra))}});
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string bytes_of(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<none>");
}

std::vector<std::string> ids(const std::vector<KeptEntry>& entries) {
  std::vector<std::string> out;
  for (const KeptEntry& e : entries) out.push_back(e.pick.pick_id);
  return out;
}

// Names beside the file that start with "<file>.<prefix>".
std::vector<fs::path> beside(const fs::path& file, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + "." + prefix))
      out.push_back(e.path());
  }
  return out;
}

struct KeptFileCase {
  const char* file;
  const char* what;
  bool keyed;
};

struct Damage {
  const char* name;
  // Makes the file; returns the bytes expected in the side file for entry B ("" when the whole file goes).
  std::function<std::string(const fs::path&)> make;
  std::vector<std::string> kept;  // picks read after the damage
  const char* warning;            // in the log line
};

std::string three_entries(const std::string& damaged_b) {
  return "[" + entry_text("pA") + "," + damaged_b + "," + entry_text("pC") + "]";
}

const std::vector<Damage>& damages() {
  static const std::vector<Damage> table = {
      {"a byte that is not UTF-8",
       [](const fs::path& f) {
         std::string b = entry_text("pB", {{"note", "caf-X"}});
         b[b.find("caf-X") + 4] = '\xff';
         put(f, three_entries(b));
         return b;
       },
       {"pA", "pC"},
       "(key key-pB, pick pB) could not be read"},
      {"nested too deep",
       [](const fs::path& f) {
         std::string b = entry_text("pB", {{"deep", 0}});
         b.replace(b.find("\"deep\":0") + 7, 1, std::string(300, '[') + std::string(300, ']'));
         put(f, three_entries(b));
         return b;
       },
       {"pA", "pC"},
       "nesting deeper than"},
      {"cut short",
       [](const fs::path& f) {
         const std::string whole =
             "[" + entry_text("pA") + "," + entry_text("pC") + "," + entry_text("pB") + "]";
         const std::string cut = whole.substr(0, whole.size() - 40);
         put(f, cut);
         return cut.substr(cut.rfind(",{\"pick\"") + 1);
       },
       {"pA", "pC"},
       "cut short"},
      {"a folder",
       [](const fs::path& f) {
         fs::create_directories(f / "inside");
         return std::string();
       },
       {},
       "Is a directory"},
      {"a symbolic link to another file",
       [](const fs::path& f) {
         const fs::path other = f.parent_path() / "someone-elses.json";
         put(other, "[" + entry_text("pX") + "]");
         fs::create_directories(f.parent_path());
         fs::create_symlink(other, f);
         return std::string();
       },
       {},
       "a symbolic link"},
      {"an empty file",
       [](const fs::path& f) {
         put(f, "");
         return std::string();
       },
       {},
       "an empty file"},
  };
  return table;
}

class KeptListDamage : public test::DataDirTest, public ::testing::WithParamInterface<KeptFileCase> {};

TEST_P(KeptListDamage, OneDamagedEntryIsSetAsideAloneAndTheRestIsKept) {
  const KeptFileCase& kf = GetParam();
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    fs::remove_all(temp_.data_dir());
    KeptList list(kf.file, kf.what, kf.keyed);
    const fs::path file = list.path();
    test::LogCapture logs;
    const std::string side_bytes = d.make(file);

    EXPECT_EQ(ids(list.load()), d.kept);
    EXPECT_TRUE(logs.contains(d.warning));
    EXPECT_TRUE(logs.contains(kf.file));
    if (!side_bytes.empty()) {
      // B alone goes aside, byte for byte; the file holds A and C again, as they were, and reads whole.
      const auto sides = beside(file, "bad-entries-");
      ASSERT_EQ(sides.size(), 1u);
      EXPECT_EQ(bytes_of(sides[0]), side_bytes + "\n");
      EXPECT_EQ(beside(file, "bad-").size(), 1u) << "not moved aside whole as well";
      EXPECT_EQ(bytes_of(file), "[" + entry_text("pA") + "," + entry_text("pC") + "]");
    } else {
      // Nothing in it can be used: moved aside whole (a link as the link; what it points to is untouched).
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      EXPECT_EQ(beside(file, "bad-").size(), 1u);
      if (fs::exists(file.parent_path() / "someone-elses.json")) {
        EXPECT_EQ(bytes_of(file.parent_path() / "someone-elses.json"), "[" + entry_text("pX") + "]");
      }
    }
    // A receipt or park set aside still settles the pick it names, for as long as its side file is kept.
    if (kf.keyed) {
      EXPECT_EQ(KeptList(kf.file, kf.what, kf.keyed).picks_set_aside(),
                side_bytes.empty() ? TextSet{} : TextSet{"pB"});
    }
    // Said once: the next read finds nothing more to say, and a write keeps what it had.
    logs.clear();
    EXPECT_EQ(ids(list.load()), d.kept);
    list.put(KeptEntry{pick_of("pD"), body_of("pD")});
    std::vector<std::string> after = d.kept;
    after.push_back("pD");
    EXPECT_EQ(ids(list.load()), after);
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
  }
}

INSTANTIATE_TEST_SUITE_P(EachKeptFile, KeptListDamage,
                         ::testing::Values(KeptFileCase{"pending_receipts.json", "kept receipts", true},
                                           KeptFileCase{"pending_parks.json", "kept parks", true},
                                           KeptFileCase{"queued_picks.json", "kept queue", false}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

class KeptListTest : public test::DataDirTest {};

// The case that sent an application twice: a kept receipt for A beside one damaged receipt. A stays a pick
// with a kept receipt, so nothing fills it again (nor B, whose pick still reads in the damaged entry).
TEST_F(KeptListTest, AKeptReceiptSurvivesADamagedNeighbour) {
  std::string b = entry_text("pB", {{"note", "caf-X"}});
  b[b.find("caf-X") + 4] = '\xff';
  put(pending_receipts_path(), "[" + entry_text("pA") + "," + b + "]");
  test::LogCapture logs;
  EXPECT_EQ(picks_with_kept_receipts(), (TextSet{"pA", "pB"}));
  EXPECT_EQ(load_pending_receipts().size(), 1u);
  EXPECT_FALSE(logs.contains("could not be read as kept receipts; moved it aside"));
}

// A damaged receipt beside a kept one: the pick it names stays sent though its entry went aside (across a
// restart too, as that is read from disk); one whose pick cannot be read is said at error level.
TEST_F(KeptListTest, ADamagedReceiptStillSettlesThePickItNames) {
  std::string b = entry_text("pB", {{"note", "caf-X"}});
  b[b.find("caf-X") + 4] = '\xff';
  std::string c = entry_text("pC");
  for (std::size_t at = c.find("\"pC\""); at != std::string::npos; at = c.find("\"pC\"", at + 1))
    c[at + 2] = '\xff';
  put(pending_receipts_path(), "[" + entry_text("pA") + "," + b + "," + c + "]");
  test::LogCapture logs;
  EXPECT_EQ(picks_with_kept_receipts(), (TextSet{"pA", "pB"}));
  EXPECT_TRUE(submit_went_out("pB"));
  EXPECT_FALSE(submit_went_out("pC"));
  const auto errors = logs.messages_at(log::Level::Error, kWorkerLogTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("a sent form may lack its receipt"), std::string::npos);
  EXPECT_NE(errors[0].find(pending_receipts_path().string() + ":"), std::string::npos);
  EXPECT_NE(errors[0].find("pending_receipts.json.bad-entries-"), std::string::npos);
  EXPECT_EQ(picks_with_kept_receipts(), (TextSet{"pA", "pB"})) << "read again from disk";
}

// The writer writes only what its reader reads back: an entry deeper than the reader goes is set aside by
// itself (its bytes kept), and the file still reads with every other entry.
TEST_F(KeptListTest, TheWriterNeverWritesWhatItsReaderWouldRefuse) {
  KeptList list("pending_parks.json", "kept parks");
  list.put(KeptEntry{pick_of("pA"), body_of("pA")});
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  test::LogCapture logs;
  list.put(KeptEntry{pick_of("pB"), body_of("pB", {{"deep", deep}})});
  EXPECT_TRUE(logs.contains("would not read back"));
  const auto read = parse_kept_entries(bytes_of(list.path()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unreadable, 0u);
  EXPECT_EQ(ids(read->entries), std::vector<std::string>{"pA"});
  EXPECT_EQ(beside(list.path(), "bad-entries-").size(), 1u);
}

}  // namespace
}  // namespace kept_list_test
}  // namespace sorvin
