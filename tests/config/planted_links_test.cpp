// Another user who once could write the data folder, or an unusual setup of the person's own, leaves links
// and folders where the worker keeps its files: nothing the worker writes ever lands outside its data folder,
// and what it finds in the way is said.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/notices.hpp"
#include "crashlog/crash_marker.hpp"
#include "crashlog/file_logger.hpp"
#include "hold_cache/held_picks.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_ownership.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// Sets the mode with chmod after writing, because the mode of a newly created file depends on the
// umask. A failed assertion here leaves only this helper, not the calling test.
void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Every entry below `root`, links not followed, with its mode and (for a file) its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keyed by relative path, so the order in which the folder is listed does not matter. An entry
  // added, removed, renamed, rewritten or given another mode makes two snapshots differ.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error_code, a failure ends the loop instead of throwing, and a missing root gives an
  // empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string what = test::mode_of(it->path().c_str());
    // Links must be tested first: is_regular_file follows them, so a link to a file would
    // otherwise be recorded with its target's bytes and not as a link.
    if (it->is_symlink()) {
      what += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      what += " " + read_file(it->path()).value_or("?");
    }
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

// Must give the same name as the atomic write in this process; process 42 would use
// "queued_picks.json.42.tmp". With any other name the planted link is never met and the expected
// message does not come.
std::string tmp_name(const std::string& file) {
  return file + "." + std::to_string(::getpid()) + ".tmp";
}

// Opens the log as the start-up does and writes one line through it; returns what the logger wrote.
std::string log_one_line() {
  std::string said;
  auto file = open_log_file();
  if (!file) return file.error().message;
  // The callback appends to `said` by reference, so `said` is declared before the logger and
  // outlives it. A failed open has already returned its own message, which the caller searches in
  // the same way.
  FileLogger logger(log::Level::Info, std::move(*file), data_dir() / "logs",
                    [&](std::string_view line) { said += line; });
  logger.write(log::Level::Info, "t", "a line of the worker's");
  return said;
}

// One row of the table below. `plant` runs before the log capture starts, `act` runs under it, and
// `after` looks at the data folder once the outside has been compared.
struct Planted {
  const char* name;
  // Plants what another user left, given the data folder and a folder outside it that holds the person's
  // files.
  std::function<void(const fs::path& data, const fs::path& outside)> plant;
  // What the worker does that meets it; returns what it said other than through the log (a claim's message,
  // the file logger's own lines).
  std::function<std::string()> act;
  std::string said;  // what the log (or the returned text) holds, with "{data}" for the data folder
  // Empty by default, so a row may leave it out; the loop tests it before calling.
  std::function<void(const fs::path& data)> after = {};
};

std::string with_data(std::string text, const fs::path& data) {
  const std::string mark = "{data}";
  // The search starts again from the beginning after each replacement, so the path put in must not
  // contain the mark itself, or the loop would not end. Text without the mark comes back
  // unchanged.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
    text.replace(at, mark.size(), data.string());
  return text;
}

TEST(PlantedLinks, NothingTheWorkerWritesLandsOutsideItsDataFolderAndWhatIsInTheWayIsSaid) {
  // A usable config with a recognisable api_base, so that a value read through the link can be
  // told from the default one.
  const std::string config_text = R"({"api_base": "http://127.0.0.1:1", "device_id": "dev-1"})";
  // Three answers are expected, depending on what is in the way. A link at a temporary name is
  // removed, the log file or a folder is moved aside, and a linked JSON file is refused. In each
  // case the message names the path.
  const std::vector<Planted> cases = {
      {"a record's temporary name",
       [](const fs::path& data, const fs::path& outside) {
         // A write that followed this link would replace the contents of precious.txt, which the
         // snapshot records.
         fs::create_symlink(outside / "precious.txt", data / tmp_name("queued_picks.json"));
       },
       [] {
         EXPECT_TRUE(write_file_atomic(data_dir() / "queued_picks.json", "[]"));
         return std::string();
       },
       "removed a symbolic link in the way of a write: {data}/" + tmp_name("queued_picks.json"),
       [](const fs::path& data) { EXPECT_EQ(read_file(data / "queued_picks.json").value_or(""), "[]"); }},
      {"the crash marker's temporary name, leading nowhere yet",
       [](const fs::path& data, const fs::path& outside) {
         // The target does not exist. Opening such a link with permission to create would make
         // new.json outside, and it would then appear as an extra entry in the second snapshot.
         fs::create_symlink(outside / "new.json", data / tmp_name("last-crash.json"));
       },
       [] {
         write_crash_marker("panic", "boom", {}, {});
         return std::string();
       },
       "removed a symbolic link in the way of a write: {data}/" + tmp_name("last-crash.json"),
       [](const fs::path&) { EXPECT_TRUE(read_crash_marker()); }},
      {"the log",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directories(data / "logs");
         // A log opened through this link would put the worker's line into precious.txt. The check
         // afterwards looks for that line in the data folder's own worker.log, by its end only, so
         // whatever the logger writes before the text does not matter.
         fs::create_symlink(outside / "precious.txt", data / "logs" / "worker.log");
       },
       log_one_line, "{data}/logs/worker.log could not be used (it is a symbolic link); moved it aside to",
       [](const fs::path& data) {
         EXPECT_TRUE(
             read_file(data / "logs" / "worker.log").value_or("").ends_with("a line of the worker's\n"));
       }},
      {"the log's folder",
       [](const fs::path& data, const fs::path& outside) {
         // Here the file name is harmless and the folder above it is the link: worker.log would be
         // created in outside/folder, which starts empty.
         fs::create_directory_symlink(outside / "folder", data / "logs");
       },
       log_one_line, "{data}/logs could not be used (it is a symbolic link); moved it aside to"},
      {"the log's folder, another user's",
       [](const fs::path& data, const fs::path&) {
         fs::create_directories(data / "logs");
         // Giving a folder to another user normally takes root on Linux; without that right the
         // assertion fails. Being inside the lambda, it ends only the lambda, and the row goes on.
         ASSERT_EQ(::chown((data / "logs").c_str(), 65534, 65534), 0);
       },
       log_one_line,
       "{data}/logs could not be used (it is owned by another user (uid 65534)); moved it aside to",
       [](const fs::path& data) {
         // The path must now be a new folder that only its owner can use, not the old one with its
         // owner changed.
         EXPECT_EQ(fs::status(data / "logs").permissions(), fs::perms::owner_all);
       }},
      {"config.json",
       [&](const fs::path& data, const fs::path& outside) {
         // The file outside is usable in itself, so the refusal can only come from the link.
         // Capturing config_text by reference is fine because it lives as long as the table.
         put(outside / "config.json", config_text);
         fs::create_symlink(outside / "config.json", data / "config.json");
       },
       [] {
         // Load and save are both needed: the load must not take its values through the link, and
         // the save must not write through it. Afterwards config.json may no longer be a link.
         EXPECT_NE(load_config().api_base, "http://127.0.0.1:1");
         save_config(default_config());
         return std::string();
       },
       "refused {data}/config.json: it is a symbolic link",
       [](const fs::path& data) { EXPECT_FALSE(fs::is_symlink(data / "config.json")); }},
      {"notices.json",
       [](const fs::path& data, const fs::path& outside) {
         put(outside / "notices.json", "[]");
         fs::create_symlink(outside / "notices.json", data / "notices.json");
       },
       [] {
         NoticeList list = load_notices();
         // The linked file holds an empty list, so there is nothing to prune and the epoch will do
         // as the time.
         persist_notices(list, SysTime{});
         return std::string();
       },
       "refused {data}/notices.json: it is a symbolic link"},
      {"resumes.json",
       [](const fs::path& data, const fs::path& outside) {
         put(outside / "resumes.json", "[]");
         fs::create_symlink(outside / "resumes.json", data / "resumes.json");
       },
       [] {
         // Saves what was just loaded, so the same link is met once for reading and once for
         // writing.
         save_resume_kit(load_resume_kit());
         return std::string();
       },
       "refused {data}/resumes.json: it is a symbolic link"},
      {"the resume kit's folder",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directory_symlink(outside / "folder", data / "resumes");
       },
       [] {
         // ensure_data_dirs has to check what already stands at a path and not only whether
         // something exists there, since a link to a folder passes as an existing folder.
         ensure_data_dirs();
         return std::string();
       },
       "{data}/resumes could not be used (it is a symbolic link); moved it aside to",
       [](const fs::path& data) { EXPECT_FALSE(fs::is_symlink(data / "resumes")); }},
      {"the snapshots' folder, another user's",
       [](const fs::path& data, const fs::path&) {
         fs::create_directories(data / "shots");
         ASSERT_EQ(::chown((data / "shots").c_str(), 65534, 65534), 0);
       },
       [] {
         ensure_data_dirs();
         return std::string();
       },
       "{data}/shots could not be used (it is owned by another user (uid 65534)); moved it aside to"},
      {"an engine's browser profile, another user's",
       [](const fs::path& data, const fs::path&) {
         fs::create_directories(data / "browser-profile-1");
         ASSERT_EQ(::chown((data / "browser-profile-1").c_str(), 65534, 65534), 0);
       },
       [] {
         // Unlike the linked resumes folder, this one has no replacement expected: the profile is
         // moved aside and the path is left empty.
         ensure_data_dirs();
         return std::string();
       },
       "{data}/browser-profile-1 could not be used (it is owned by another user (uid 65534)); moved it "
       "aside to",
       [](const fs::path& data) { EXPECT_FALSE(fs::exists(data / "browser-profile-1")); }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that what one row plants or moves aside cannot affect the
    // next.
    test::TempDataDir temp;
    const fs::path data = temp.data_dir();
    const fs::path outside = temp.path() / "outside";
    fs::create_directories(data);
    put(outside / "precious.txt", "the person's own");
    fs::create_directories(outside / "folder");
    c.plant(data, outside);
    // Taken after planting, because some rows put files outside themselves, and before `act`, so
    // any difference is the worker's doing.
    const auto before = snapshot(outside);
    test::LogCapture logs;

    const std::string said = c.act();

    // The main check, made for each row whatever was said: not a byte, mode or entry outside may
    // have changed.
    EXPECT_EQ(snapshot(outside), before);
    const std::string want = with_data(c.said, data);
    // The message may come through the log or in the returned text, as with the file logger's own
    // lines, so either place counts.
    EXPECT_TRUE(logs.contains(want) || said.find(want) != std::string::npos)
        << want << "\nlog: " << ::testing::PrintToString(logs.lines()) << "\nsaid: " << said;
    if (c.after) c.after(data);
  }
}

// A data folder the person moved elsewhere and linked back is checked where it lies: made private there, and
// refused when the folder it lies in lets another user put a folder of their own in its place.
TEST(PlantedLinks, ADataFolderReachedThroughALinkIsCheckedWhereItLies) {
  struct Case {
    const char* name;
    // Makes the place the link leads to under `root`; returns the folder the link at `at` leads to.
    std::function<fs::path(const fs::path& root)> make;
    bool link_sorvin;     // the "Sorvin" folder is the link; else "worker" is
    std::string refused;  // the claim's message ("{lies}" the folder the target is in); empty: held
  };
  const std::vector<Case> cases = {
      {"the person's folder others can write, narrowed",
       [](const fs::path& root) {
         // The target itself may start out open to others, because the claim can narrow a folder
         // the person owns. Its parent is not narrowed, so an open parent leads to refusal in a
         // later case.
         fs::create_directories(root / "moved" / "Sorvin");
         ::chmod((root / "moved" / "Sorvin").c_str(), 0777);
         return root / "moved" / "Sorvin";
       },
       true, ""},
      {"the person's private folder",
       [](const fs::path& root) {
         fs::create_directories(root / "moved" / "worker");
         ::chmod((root / "moved" / "worker").c_str(), 0700);
         return root / "moved" / "worker";
       },
       false, ""},
      {"a folder in a folder with the sticky bit, as the shared temporary folder is",
       [](const fs::path& root) {
         // In a folder with the sticky bit, an entry can be renamed or removed only by its owner,
         // the folder's owner or root. Another user can therefore not swap the target, although
         // anyone may write there.
         fs::create_directories(root / "shared" / "Sorvin");
         ::chmod((root / "shared").c_str(), 01777);
         return root / "shared" / "Sorvin";
       },
       true, ""},
      {"a folder in a folder others can write",
       [](const fs::path& root) {
         // The same layout without the sticky bit: anyone who can write "open" could rename
         // "Sorvin" away and put another folder in its place, so the target's own mode does not
         // help.
         fs::create_directories(root / "open" / "Sorvin");
         ::chmod((root / "open").c_str(), 0777);
         return root / "open" / "Sorvin";
       },
       true, "{lies}, group or others can write it (mode 0777)"},
      // The person's own folders at Debian's umask 002: their private group may write them, a shared one not.
      {"a folder in the person's folder made at umask 002",
       [](const fs::path& root) {
         fs::create_directories(root / "disk" / "Sorvin");
         EXPECT_EQ(::chown((root / "disk").c_str(), ::geteuid(), test::kPrivateGroup), 0);
         ::chmod((root / "disk").c_str(), 0775);
         ::chmod((root / "disk" / "Sorvin").c_str(), 0775);
         return root / "disk" / "Sorvin";
       },
       true, ""},
      {"a folder in the person's folder a shared group can write",
       [](const fs::path& root) {
         fs::create_directories(root / "team" / "Sorvin");
         // The mode is 0775 here as in the case above, and only the group differs, so the mode
         // bits alone cannot settle the answer.
         EXPECT_EQ(::chown((root / "team").c_str(), ::geteuid(), test::kSharedGroup), 0);
         ::chmod((root / "team").c_str(), 0775);
         return root / "team" / "Sorvin";
       },
       true, "{lies}, group or others can write it (mode 0775)"},
      {"a folder in a folder of another user",
       [](const fs::path& root) {
         fs::create_directories(root / "theirs" / "worker");
         // The owner of a folder can rename what is in it, so the parent's owner matters even
         // where its mode looks strict.
         EXPECT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
         return root / "theirs" / "worker";
       },
       false, "{lies}, it is owned by another user (uid 65534)"},
      {"another user's folder",
       [](const fs::path& root) {
         fs::create_directories(root / "moved" / "Sorvin");
         // The target itself belongs to someone else, so the message speaks of it directly and
         // names no parent folder.
         EXPECT_EQ(::chown((root / "moved" / "Sorvin").c_str(), 65534, 65534), 0);
         return root / "moved" / "Sorvin";
       },
       true, "it is owned by another user (uid 65534)"},
  };
  test::ScopedOwnership as_the_person;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDataDir temp;
    const fs::path data = temp.data_dir();
    const fs::path target = c.make(temp.path());
    // With the "Sorvin" folder as the link, the data folder lies inside the target and is not
    // there yet. Otherwise the data folder is the link, and its parent has to be made first.
    if (c.link_sorvin) {
      fs::create_directory_symlink(target, data.parent_path());
    } else {
      fs::create_directories(data.parent_path());
      fs::create_directory_symlink(target, data);
    }
    DataDirClaim claim = claim_data_dir();
    if (c.refused.empty()) {
      EXPECT_EQ(claim.outcome, DataDirClaim::Outcome::held) << claim.message;
      // Checked on the target and not on the link, and for each held case, whether it began at
      // 0777, 0775 or 0700.
      EXPECT_EQ(test::mode_of(target.c_str()), "0700");
      EXPECT_TRUE(fs::is_symlink(c.link_sorvin ? data.parent_path() : data)) << "the person's link stays";
    } else {
      EXPECT_EQ(claim.outcome, DataDirClaim::Outcome::refused);
      EXPECT_TRUE(claim.message.starts_with("refusing the data folder " + data.string())) << claim.message;
      const std::string want = with_data(c.refused, data);
      // The six characters of "{lies}" give way to this text. For the "open" case the expected end
      // becomes "the folder it lies in, <root>/open, group or others can write it (mode 0777)".
      const std::string lies = "the folder it lies in, " + target.parent_path().string();
      std::string expected = want;
      if (auto at = expected.find("{lies}"); at != std::string::npos) expected.replace(at, 6, lies);
      EXPECT_TRUE(claim.message.ends_with(expected)) << claim.message << "\nwanted the end: " << expected;
      // This path leads through the link into the target, so it shows that the refusal came before
      // the lock file was created.
      EXPECT_FALSE(fs::exists(data / kDataDirLockFile)) << "nothing made there";
    }
  }
}

}  // namespace
}  // namespace sorvin
