/*
 * Checks how engine files, browser folders and the Python child's environment are worked out from
 * a set of locations and environment entries. A test changes the fixture's environment, resource
 * folder or build tree, creates files under a temporary root, and then asks a freshly built
 * EngineLocations for its answer. Several cases go from the weakest rule to the strongest, so
 * files made earlier stay on disk while a stronger source takes over. No real installation or
 * browser is needed, because paths that must exist are made under the root.
 */
#include "sidecar/engine_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// Creates an empty file with its parent folders. The unnamed stream closes at the end of its
// statement, so the file is there before the next check; an existing file would be emptied.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

class EnginePaths : public ::testing::Test {
 protected:
  // Copies the fixture members afresh at each call, so a test can change env, resource or
  // build_tree between two calls and the next answer follows the change.
  EngineLocations loc() const {
    EngineLocations l;
    l.env = env;
    l.resource_dir = resource;
    l.build_tree = build_tree;
    l.data_dir = data;
    l.chrome_fixed_paths = {root / "opt" / "chrome"};
    return l;
  }

  test::TempDataDir temp;
  // Members are initialised in declaration order: root needs temp, and data and resource need
  // root, so these lines cannot be reordered freely.
  fs::path root = temp.path();
  fs::path data = root / "data-dir";
  childproc::Environment env;
  std::optional<fs::path> resource = root / "res";
  std::optional<fs::path> build_tree;
};

TEST_F(EnginePaths, EngineDirRules) {
  // nothing installed, no build tree: the relative fallback
  EXPECT_EQ(loc().engine_dir(), fs::path("engine"));

  // the second place, then the first wins over it
  touch(root / "res" / "engine" / "gate.py");
  EXPECT_EQ(loc().engine_dir(), root / "res" / "engine");
  touch(root / "res" / "sidecar" / "engine" / "gate.py");
  EXPECT_EQ(loc().engine_dir(), root / "res" / "sidecar" / "engine");

  // the override is returned unchecked, an empty value included
  env = {"SORVIN_ENGINE_DIR=/nowhere"};
  EXPECT_EQ(loc().engine_dir(), fs::path("/nowhere"));
  env = {"SORVIN_ENGINE_DIR="};
  EXPECT_EQ(loc().engine_dir(), fs::path(""));
  // a value that is not UTF-8 counts as unset
  env = {"SORVIN_ENGINE_DIR=\xff"};
  EXPECT_EQ(loc().engine_dir(), root / "res" / "sidecar" / "engine");
}

TEST_F(EnginePaths, AFolderNamedGatePyDoesNotCount) {
  // With a folder in place of the file this location is skipped, and with no build tree set the
  // answer drops to the relative fallback.
  fs::create_directories(root / "res" / "sidecar" / "engine" / "gate.py");
  EXPECT_EQ(loc().engine_dir(), fs::path("engine"));
}

TEST_F(EnginePaths, EngineDirBuildTreeFallbacks) {
  build_tree = root / "a" / "b" / "c" / "tree";
  resource.reset();
  EXPECT_EQ(loc().engine_dir(), root / "a" / "engine");  // third ancestor, unchecked
  touch(root / "a" / "b" / "c" / "sidecar" / "engine" / "gate.py");
  EXPECT_EQ(loc().engine_dir(), root / "a" / "b" / "c" / "sidecar" / "engine");
}

TEST_F(EnginePaths, ScriptRules) {
  struct Case {
    const char* var;
    const char* script;
    fs::path (EngineLocations::*rule)() const;
  };
  for (auto c : {Case{"SORVIN_ADAPTER", "adapter.py", &EngineLocations::adapter_script},
                 Case{"SORVIN_EXTRACT_TEXT", "extract_text.py", &EngineLocations::extract_text_script},
                 Case{"SORVIN_APPLY_DOCX", "apply_docx.py", &EngineLocations::apply_docx_script}}) {
    // Undoes the previous round: a leftover build tree would hide the relative fallback checked
    // next.
    env.clear();
    build_tree.reset();
    EXPECT_EQ((loc().*c.rule)(), fs::path(std::string("sidecar/") + c.script)) << c.script;
    build_tree = root / "src";
    EXPECT_EQ((loc().*c.rule)(), root / "sidecar" / c.script) << c.script;  // unchecked
    touch(root / "res" / "sidecar" / c.script);
    EXPECT_EQ((loc().*c.rule)(), root / "res" / "sidecar" / c.script) << c.script;
    env = {std::string(c.var) + "=/x/" + c.script};
    EXPECT_EQ((loc().*c.rule)(), fs::path("/x/") / c.script) << c.script;
  }
}

TEST_F(EnginePaths, InterpreterUnderTheResourceFolder) {
  EXPECT_EQ(engine_python_path(std::nullopt), "");
  EXPECT_EQ(engine_python_path(fs::path("/opt/sorvin")), "/opt/sorvin/sidecar/python/bin/python3");
}

TEST_F(EnginePaths, ProfilesAndBrowsers) {
  EXPECT_EQ(loc().browser_profile_dir(0), data / "browser-profile-0");
  EXPECT_EQ(loc().browser_profile_dir(12), data / "browser-profile-12");
  EXPECT_EQ(loc().playwright_browsers_path(), data / "ms-playwright");
  env = {"PLAYWRIGHT_BROWSERS_PATH="};
  // An empty value counts as unset here, unlike SORVIN_ENGINE_DIR, whose empty value is returned
  // as it stands.
  EXPECT_EQ(loc().playwright_browsers_path(), data / "ms-playwright");
  env = {"PLAYWRIGHT_BROWSERS_PATH=/own/browsers"};
  EXPECT_EQ(loc().playwright_browsers_path(), fs::path("/own/browsers"));
}

TEST_F(EnginePaths, FindChrome) {
  env = {"PATH=" + (root / "bin1").string() + ":" + (root / "bin2").string(),
         "HOME=" + (root / "home").string()};
  EXPECT_FALSE(loc().find_chrome().installed);
  EXPECT_FALSE(loc().find_chrome().user_data_readable);

  fs::create_directories(root / "bin2" / "chromium");  // a directory does not count
  EXPECT_FALSE(loc().find_chrome().installed);
  touch(root / "bin2" / "google-chrome-stable");
  EXPECT_TRUE(loc().find_chrome().installed);
  fs::remove(root / "bin2" / "google-chrome-stable");
  // Neither PATH folder holds a browser file now, so this hit comes from chrome_fixed_paths.
  touch(root / "opt" / "chrome");
  EXPECT_TRUE(loc().find_chrome().installed);

  fs::create_directories(root / "home" / ".config" / "google-chrome");
  EXPECT_TRUE(loc().find_chrome().user_data_readable);
  EXPECT_EQ(loc().chrome_user_data_dir(), root / "home" / ".config" / "google-chrome");

  // Without HOME there is no user data folder to name, although the folder itself is still on
  // disk.
  env = {};
  EXPECT_FALSE(loc().chrome_user_data_dir());
  EXPECT_FALSE(loc().find_chrome().user_data_readable);
}

TEST_F(EnginePaths, PythonCommandCleansTheEnvironment) {
  env = {"PYTHONPATH=/evil", "PYTHONHOME=/evil", "PYTHONSTARTUP=/evil.py",
         "PLAYWRIGHT_BROWSERS_PATH=", "KEEP=me"};
  auto spec = loc().python_command("/py");
  EXPECT_EQ(spec.program, "/py");
  // The spec keeps the starting environment and the edits apart; applying them here gives what the
  // child would see.
  auto final_env = childproc::apply_env_edits(*spec.base_env, spec.env_edits);
  for (const char* gone : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"}) {
    EXPECT_FALSE(childproc::env_value(final_env, gone)) << gone;
  }
  EXPECT_EQ(childproc::env_value(final_env, "KEEP"), "me");
  EXPECT_EQ(childproc::env_value(final_env, "PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(childproc::env_value(final_env, "PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(childproc::env_value(final_env, "PYTHONPYCACHEPREFIX"), (data / "pycache").string());
  EXPECT_EQ(childproc::env_value(final_env, "PLAYWRIGHT_BROWSERS_PATH"), (data / "ms-playwright").string());
}

}  // namespace
}  // namespace sorvin
