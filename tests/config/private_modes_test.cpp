// Every folder and file the worker makes in its data directory is private to its user whatever the umask:
// folders 0700, files 0600, and so are the files it copies or moves in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser_setup.hpp"
#include "common/clock.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "crashlog/file_logger.hpp"
#include "kit_files/kit_files.hpp"
#include "sidecar/sidecar.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_data_dir.hpp"
#include "worker/shots.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;

// What the engine leaves in a run's screenshot folder, made with the umask's modes as the engine makes them.
void engine_run_folder(const fs::path& run) {
  fs::create_directories(run / "steps");
  std::ofstream(run / "hold.png") << "png";
  std::ofstream(run / "steps" / "1.png") << "png";
}

// The one entry of `folder` whose name starts with `prefix` (empty when there is none).
fs::path entry_starting(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(prefix)) return e.path();
  }
  return {};
}

// Paths with the mode each must have, as "0700".
using Expected = std::vector<std::pair<fs::path, std::string>>;

struct Kind {
  const char* name;
  // Makes the kind in the data directory `data` (under a temporary root `root`); returns the paths to check,
  // each with the mode it must have.
  std::function<Expected(const fs::path& data, const fs::path& root)> make;
};

TEST(PrivateModes, EveryFolderAndFileKindTheWorkerMakesWhateverTheUmask) {
  const std::vector<Kind> kinds = {
      {"the start-up folders, with the parent the worker made",
       [](const fs::path& data, const fs::path&) -> Expected {
         ensure_data_dirs();
         return {{data.parent_path(), "0700"},
                 {data, "0700"},
                 {data / "resumes", "0700"},
                 {data / "shots", "0700"}};
       }},
      {"the log, when it is the first thing made",
       [](const fs::path& data, const fs::path&) -> Expected {
         EXPECT_TRUE(open_log_file());
         return {{data, "0700"}, {data / "logs", "0700"}, {data / "logs" / "worker.log", "0600"}};
       }},
      {"the log's rotated copies",
       [](const fs::path& data, const fs::path&) -> Expected {
         auto file = open_log_file();
         EXPECT_TRUE(file);
         if (!file) return {};
         file->length = kLogRotateBytes;  // full: the next line rotates it
         FileLogger logger(log::Level::Info, std::move(*file), data / "logs", [](std::string_view) {});
         logger.write(log::Level::Info, "t", "rotate now");
         logger.write(log::Level::Info, "t", "into the new file");
         return {{data / "logs" / "worker.log.1", "0600"}, {data / "logs" / "worker.log", "0600"}};
       }},
      {"a record file written before anything else made the folder",
       [](const fs::path& data, const fs::path&) -> Expected {
         save_config(default_config());
         return {{data, "0700"}, {data / "config.json", "0600"}};
       }},
      {"a file its reader refused, moved aside",
       [](const fs::path& data, const fs::path&) -> Expected {
         ensure_data_dirs();
         std::ofstream(data / "config.json") << "{not json";
         save_config(default_config());
         const fs::path aside = entry_starting(data, "config.json.bad-");
         EXPECT_FALSE(aside.empty());
         return {{aside, "0600"}, {data / "config.json", "0600"}};
       }},
      {"a resume added from the file dialog",
       [](const fs::path& data, const fs::path& root) -> Expected {
         fs::create_directories(root / "Documents");
         std::ofstream(root / "Documents" / "cv.pdf") << "%PDF my resume";
         EXPECT_TRUE(copy_into_resume_kit(root / "Documents" / "cv.pdf"));
         return {{data, "0700"}, {data / "resumes", "0700"}, {data / "resumes" / "cv.pdf", "0600"}};
       }},
      {"a parked run's screenshots, moved in",
       [](const fs::path& data, const fs::path&) -> Expected {
         ensure_data_dirs();
         engine_run_folder(data / "shots" / "p1");
         retain_parked_shots("p1");
         const fs::path kept = data / "shots" / "last-parked" / "p1";
         return {{kept.parent_path(), "0700"},
                 {kept, "0700"},
                 {kept / "hold.png", "0600"},
                 {kept / "steps", "0700"},
                 {kept / "steps" / "1.png", "0600"}};
       }},
      {"a parked run's screenshots, copied in when they cannot be moved",
       [](const fs::path& data, const fs::path&) -> Expected {
         ensure_data_dirs();
         engine_run_folder(data / "shots" / "p2");
         retain_parked_shots("p2", [](const fs::path&, const fs::path&) {
           return std::make_error_code(std::errc::cross_device_link);
         });
         const fs::path kept = data / "shots" / "last-parked" / "p2";
         return {{kept.parent_path(), "0700"},
                 {kept, "0700"},
                 {kept / "hold.png", "0600"},
                 {kept / "steps", "0700"},
                 {kept / "steps" / "1.png", "0600"}};
       }},
      {"a browser profile, with the data folder it is in",
       [](const fs::path& data, const fs::path& root) -> Expected {
         EngineLocations where;
         where.env = {"PATH=/usr/bin:/bin"};
         where.data_dir = data;
         const EngineLaunch launch{(root / "no" / "python3").string(), "adapter.py", "engine"};
         EXPECT_FALSE(spawn_sidecar(launch, where, 3, real_clock(), Timings{}));  // no interpreter there
         return {{data, "0700"}, {data / "browser-profile-3", "0700"}};
       }},
      {"the browsers folder",
       [](const fs::path& data, const fs::path& root) -> Expected {
         EngineLocations where;
         where.env = {"PATH=/usr/bin:/bin"};
         where.data_dir = data;
         EXPECT_FALSE(
             run_browser_install(where, (root / "no" / "python3").string(), real_clock(), Timings{}, {}));
         return {{data, "0700"}, {data / "ms-playwright", "0700"}};
       }},
  };
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (const Kind& kind : kinds) {
      test::TempDataDir temp;
      test::LogCapture quiet;
      Expected made;
      {
        test::ScopedUmask umask(mask);
        made = kind.make(temp.data_dir(), temp.path());
      }
      ASSERT_FALSE(made.empty()) << kind.name;
      for (const auto& [path, want] : made) {
        EXPECT_EQ(test::mode_of(path.c_str()), want) << kind.name << ", umask " << (mask == 0 ? "000" : "022")
                                                     << ": " << path.lexically_relative(temp.path());
      }
    }
  }
}

}  // namespace
}  // namespace sorvin
