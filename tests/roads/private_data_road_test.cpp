// The worker trusts only what is the person's own: another local user who could change its data folder, the
// folder that holds it, or a file it reads there (to point the worker at a listener of theirs) gets nothing;
// and whatever the worker and its engines make on a pick's road is private, whatever the umask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "road_fixture.hpp"
#include "support/scoped_umask.hpp"

namespace sorvin::test {
namespace private_data_road {
namespace {

using ::testing::IsEmpty;

// Another local user, as CI (root) can make one.
constexpr uid_t kOtherUid = 65534;

// What `find <folder> -perm /077` prints: every entry below `folder` (itself included) open to group or
// others.
std::vector<std::string> open_to_others(const fs::path& folder) {
  std::vector<std::string> out;
  auto look = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      out.push_back(p.string() + " " + mode_of(p.c_str()));
    }
  };
  look(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    look(it->path());
  return out;
}

struct Attack {
  const char* name;
  // Leaves the data folder as the other user left it; `listener` is their loopback listener's address.
  std::function<void(const fs::path& data, const std::string& listener)> prepare;
  bool starts;          // the worker starts (with what it refused set aside), or does not start at all
  std::string refused;  // the data-folder-relative path the log names ("" for the data folder itself)
  std::string reason;   // what the log says is wrong with it
};

void chown_other(const fs::path& p) {
  ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0) << p;
}

// The other user's settings, pointing the worker at their listener.
void their_config(const fs::path& data, const std::string& listener) {
  Config c = default_config();
  c.api_base = listener;
  std::ofstream(data / "config.json", std::ios::trunc) << dump_json(config_to_json(c));
}

void PrintTo(const Attack& attack, std::ostream* os) {
  *os << attack.name;
}

class PrivateDataRoad : public RoadTest, public ::testing::WithParamInterface<Attack> {};

TEST_P(PrivateDataRoad, NothingReachesAnotherUsersListenerAndTheLogSaysWhatWasRefused) {
  const Attack& attack = GetParam();
  auto thief = fake::FakeBackend::start();
  ASSERT_NE(thief, nullptr);
  const fs::path data = temp_.data_dir();
  save_config(config_);
  write_scenario();
  attack.prepare(data, thief->url());
  ASSERT_FALSE(HasFailure());

  auto started = launch_worker();
  ASSERT_EQ(started.has_value(), attack.starts) << (started ? 0 : started.error());
  const std::string named = attack.refused.empty() ? data.string() : (data / attack.refused).string();
  if (attack.starts) {
    runtime_ = std::move(*started);
    // The worker's requests go where the person's own settings say, never to the listener.
    EXPECT_NE(state()->client.base_url(), thief->url());
    EXPECT_TRUE(logs_.contains("refused " + named + ": " + attack.reason)) << named;
    bool aside = false;
    for (const auto& e : fs::directory_iterator(data)) {
      aside = aside || e.path().filename().string().starts_with(attack.refused + ".bad-");
    }
    EXPECT_TRUE(aside) << "kept for the person to look at, never read again";
  } else {
    EXPECT_EQ(started.error(), kStartupFailureExitCode);
    EXPECT_TRUE(logs_.contains("refusing the data folder " + data.string() + ": " + attack.reason +
                               "; the worker does not start"));
    EXPECT_FALSE(fs::exists(data / "worker.lock")) << "nothing written in a folder that is not the person's";
  }
  EXPECT_EQ(test::mode_of(data.parent_path().c_str()), "0700") << "the folder the worker made is private";
  stop_worker();
  EXPECT_THAT(thief->requests(), IsEmpty());
  thief->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PrivateDataRoad,
    ::testing::Values(Attack{"DataFolderOfAnotherUser",
                             [](const fs::path& data, const std::string& listener) {
                               their_config(data, listener);
                               chown_other(data);
                             },
                             false, "", "it is owned by another user (uid 65534)"},
                      Attack{"DataFolderOthersCanWrite",
                             [](const fs::path& data, const std::string& listener) {
                               their_config(data, listener);
                               ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
                             },
                             false, "", "group or others can write it (mode 0777)"},
                      Attack{"SorvinLeftOpenAndTheDataFolderSwappedForAnotherUsers",
                             [](const fs::path& data, const std::string& listener) {
                               ASSERT_EQ(::chmod(data.parent_path().c_str(), 0777), 0);
                               their_config(data, listener);
                               chown_other(data);
                             },
                             false, "", "it is owned by another user (uid 65534)"},
                      Attack{"ConfigOfAnotherUser",
                             [](const fs::path& data, const std::string& listener) {
                               their_config(data, listener);
                               chown_other(data / "config.json");
                             },
                             true, "config.json", "it is owned by another user (uid 65534)"},
                      Attack{"ConfigOthersCanWrite",
                             [](const fs::path& data, const std::string& listener) {
                               their_config(data, listener);
                               ASSERT_EQ(::chmod((data / "config.json").c_str(), 0666), 0);
                             },
                             true, "config.json", "group or others can write it (mode 0666)"},
                      Attack{"SorvinLeftOpenIsMadePrivate",
                             [](const fs::path& data, const std::string&) {
                               ASSERT_EQ(::chmod(data.parent_path().c_str(), 0777), 0);
                               // A notice list of another user in the folder they could reach.
                               std::ofstream(data / "notices.json") << "[]";
                               chown_other(data / "notices.json");
                             },
                             true, "notices.json", "it is owned by another user (uid 65534)"}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// A kept file another user owns is refused like any other: the receipt in it is never sent.
TEST_F(RoadTest, AKeptReceiptsFileOfAnotherUserIsSetAsideAndNothingInItIsSent) {
  submit_with_receipt_kept();
  ASSERT_FALSE(HasFailure());
  const fs::path file = temp_.data_dir() / "pending_receipts.json";
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(::chown(file.c_str(), kOtherUid, kOtherUid), 0);
  const std::size_t sent = bodies_for("worker-receipt", "d1").size();
  fake_->clear_scripts();
  timings_.pending_receipt_retry = 50ms;

  start_worker();
  ASSERT_TRUE(wait_until([&] {
    return logs_.contains("refused " + file.string() + ": it is owned by another user (uid 65534)");
  }));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(bodies_for("worker-receipt", "d1").size(), sent);
}

// Under umask 000 (as some desktops start programs), what the worker and its engine make for a held pick (the
// snapshot folder and its pictures included) is open to no one else, and an earlier layout is narrowed.
TEST_F(RoadTest, APickHeldUnderUmaskZeroLeavesNothingOpenToOthers) {
  ScopedUmask umask(0);
  // What an earlier version left open: the browser folder's contents were never narrowed.
  ASSERT_EQ(::chmod((temp_.data_dir() / "ms-playwright" / "chromium-1140").c_str(), 0755), 0);
  start_worker();
  offer(pick("u1", "Globex"));
  ASSERT_TRUE(wait_until([&] { return !held_on_disk().empty(); }));
  ASSERT_TRUE(fs::exists(temp_.data_dir() / "shots" / "u1"));
  EXPECT_THAT(open_to_others(temp_.data_dir()), IsEmpty());
}

}  // namespace
}  // namespace private_data_road
}  // namespace sorvin::test
