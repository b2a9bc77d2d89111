// Two services of the desktop the worker asks for by name: opening an address in the person's browser, and
// letting the person choose a file. The windowed shell provides both; tests put recorders in their place so
// nothing is launched.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace sorvin::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the desktop's default handler; an error when none took it.
  virtual ShellStatus open_url(const std::string& url) = 0;
};

// The variables the worker sets for its own web view only (the windowed shell sets them before GTK starts).
inline constexpr std::array<std::string_view, 2> kWorkerOnlyVariables = {"GTK_OVERLAY_SCROLLING",
                                                                         "JSC_useDFGJIT"};

// What a program the worker starts for the person (their browser, their file manager) gets in place of the
// worker's private settings: the umask and the worker-only variables as the person started the worker with.
struct PersonLaunch {
  mode_t umask = 022;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;  // none: not set
};

// This process's umask and worker-only variables as they are now. Called first thing in main, while the
// process has one thread (reading the umask sets it, then puts it back), before the worker narrows its umask
// and sets the variables for itself.
PersonLaunch read_person_launch();

// The desktop's default handler for each address (GIO), started with the person's own umask and environment.
std::shared_ptr<UrlOpener> system_url_opener(PersonLaunch person);

struct FileFilter {
  std::string name;                   // e.g. "Resume"
  std::vector<std::string> patterns;  // e.g. "*.pdf"; they match names in any letter case (CV.PDF too)
};

// The glob `pattern` matching in any ASCII letter case: each letter outside a bracket expression becomes a
// bracket of both cases ("*.pdf" gives "*.[pP][dD][fF]"), for choosers whose patterns are case-sensitive.
std::string any_case_pattern(std::string_view pattern);

struct FileDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
};

// The chosen file; none when the person cancelled or no dialog could be shown.
using FileChosen = std::function<void(std::optional<std::filesystem::path>)>;

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows the dialog and returns at once; `done` is called once, on the event-loop thread.
  virtual void pick_file(FileDialogRequest request, FileChosen done) = 0;
};

}  // namespace sorvin::shell
