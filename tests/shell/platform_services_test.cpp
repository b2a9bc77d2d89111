// The desktop services where there is no desktop: the headless shell has none, and the system opener reports
// an address nothing handles as an error instead of claiming it opened.
#include "shell/platform_services.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/headless_shell.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin::shell {
namespace {

TEST(PlatformServices, HeadlessHasNoneAndAnUnhandledAddressIsAnError) {
  HeadlessShell headless;
  EXPECT_EQ(headless.url_opener(), nullptr);
  EXPECT_EQ(headless.file_dialog(), nullptr);

  auto opened = system_url_opener(PersonLaunch{})->open_url("sorvin-nothing-handles-this://x");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().message.empty());
}

// The worker's umask and its web view's variables are its own: the program an address opens for the person (a
// stand-in handler of the test's own scheme, which records what it got) sees the person's.
TEST(PlatformServices, TheProgramOpenedForThePersonGetsTheirUmaskAndEnvironment) {
  namespace fs = std::filesystem;
  test::TempDataDir temp;  // HOME and XDG_DATA_HOME, where the handler's desktop file goes
  const fs::path records = temp.path() / "records";
  test::ScopedEnv config("XDG_CONFIG_HOME", (temp.path() / "config").string());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (temp.path() / "none").string());
  test::ScopedEnv config_dirs("XDG_CONFIG_DIRS", (temp.path() / "none").string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string());
  if (fs::path(g_get_user_data_dir()) != temp.path() / "data") {
    GTEST_SKIP() << "GLib read its folders earlier in this process; run this test alone, as CTest does";
  }
  fs::create_directories(temp.path() / "data" / "applications");
  fs::create_directories(temp.path() / "config");
  fs::create_directories(records);
  const fs::path handler = temp.path() / "record.sh";
  std::ofstream(handler) << "#!/bin/sh\nout='" << records.string() << "'/${1##*/}\n"
                         << "{ umask; env; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(temp.path() / "data" / "applications" / "sorvin-test-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/sorvin-test;\n";
  std::ofstream(temp.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/sorvin-test=sorvin-test-recorder.desktop\n";

  // The worker's own settings while it runs.
  test::ScopedUmask worker_umask(077);
  test::ScopedEnv overlay("GTK_OVERLAY_SCROLLING", "0");
  test::ScopedEnv jit("JSC_useDFGJIT", "false");
  struct Case {
    const char* name;
    PersonLaunch person;
    const char* umask;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"unset",
       {022, {{"GTK_OVERLAY_SCROLLING", std::nullopt}, {"JSC_useDFGJIT", std::nullopt}}},
       "0022",
       {},
       {"GTK_OVERLAY_SCROLLING=", "JSC_useDFGJIT="}},
      {"their-own",
       {027, {{"GTK_OVERLAY_SCROLLING", "1"}, {"JSC_useDFGJIT", "true"}}},
       "0027",
       {"GTK_OVERLAY_SCROLLING=1", "JSC_useDFGJIT=true"},
       {"GTK_OVERLAY_SCROLLING=0", "JSC_useDFGJIT=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(system_url_opener(c.person)->open_url(std::string("sorvin-test://x/") + c.name));
    const fs::path record = records / c.name;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
    std::stringstream text;
    text << std::ifstream(record).rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.umask);
    auto has_line_starting = [&](const std::string& start) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
    };
    for (const auto& want : c.present) EXPECT_TRUE(has_line_starting(want)) << want;
    for (const auto& unwanted : c.absent) EXPECT_FALSE(has_line_starting(unwanted)) << unwanted;
  }
}

// What main records for those launches: the umask and the variables as the person started the worker with.
TEST(PlatformServices, ThePersonsLaunchIsReadAsTheProcessStarted) {
  test::ScopedUmask umask(027);
  test::ScopedEnv overlay("GTK_OVERLAY_SCROLLING", std::nullopt);
  test::ScopedEnv jit("JSC_useDFGJIT", "true");
  const PersonLaunch person = read_person_launch();
  EXPECT_EQ(person.umask, 027u);
  EXPECT_EQ(person.environment, (decltype(person.environment){{"GTK_OVERLAY_SCROLLING", std::nullopt},
                                                              {"JSC_useDFGJIT", "true"}}));
  EXPECT_EQ(::umask(027), 027u) << "reading it left the umask as it was";
}

TEST(PlatformServices, FilterPatternsAreMadeToMatchAnyLetterCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"*.pdf", "*.[pP][dD][fF]"},
           Case{"*.Docx", "*.[dD][oO][cC][xX]"},
           Case{"cv-2?.TXT", "[cC][vV]-2?.[tT][xX][tT]"},
           Case{"*.[ch]", "*.[ch]"},       // a bracket expression is left as it is
           Case{"*.[]a]x", "*.[]a][xX]"},  // "]" first in a bracket is a member
           Case{"\\*a", "\\*[aA]"},        // an escaped character stays escaped
           Case{"*", "*"},
       }) {
    EXPECT_EQ(any_case_pattern(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace sorvin::shell
