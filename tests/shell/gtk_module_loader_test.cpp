#include "shell/gtk_module_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_data_dir.hpp"

namespace sorvin::shell {
namespace {

using ::testing::HasSubstr;

// Whatever is at the module's place and is not the module is refused with a reason, so the program can fall
// back to the headless shell and say why.
TEST(GtkModuleLoader, RefusesWhatIsNotTheModule) {
  test::TempDataDir temp;
  const auto not_a_library = temp.path() / "libsorvin-gtk-shell.so";
  std::ofstream(not_a_library) << "not a shared object";
  struct Case {
    const char* what;
    std::filesystem::path path;
    const char* reason;
  };
  const Case cases[] = {
      {"missing file", temp.path() / "absent" / "libsorvin-gtk-shell.so", "No such file"},
      {"a text file", not_a_library, "libsorvin-gtk-shell.so"},
      // A real library that exports no entry of ours.
      {"another library", "libm.so.6", "no sorvin_gtk_shell_module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto module = load_gtk_module(c.path);
    ASSERT_FALSE(module.has_value());
    EXPECT_THAT(module.error(), HasSubstr(c.reason));
  }
}

TEST(GtkModuleLoader, LooksBesideTheProgram) {
  auto path = gtk_module_beside_program();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), kGtkModuleFile);
  EXPECT_EQ(path->parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace sorvin::shell
