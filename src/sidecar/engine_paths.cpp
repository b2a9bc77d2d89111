/*
 * Resolves each location by trying sources in a fixed order: a variable in the injected
 * environment, the resource folder, the build tree, then a relative path. The script getters share
 * script_path, while engine_dir walks its own longer chain. playwright_browsers_path feeds both
 * the folder checks and python_command, so a child is given the same folder that was checked.
 */
#include "sidecar/engine_paths.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/folder_trust.hpp"
#include "common/utf8.hpp"
#include "sidecar/text.hpp"

namespace sorvin {
namespace fs = std::filesystem;
namespace {

// The error_code overload keeps a missing or unreachable path from throwing; it simply counts as
// no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Opening the iterator is the test, so an empty folder still counts as readable.
bool can_list(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  return !ec;
}

struct ScriptRule {
  std::string_view override_var;
  std::string_view script;
  std::string_view relative_fallback;
};

// Only the resource copy is tested for existence. An override or build-tree path is returned as it
// is, so a missing script shows up when the path is used. A build tree of /src/app/build gives
// /src/app/sidecar/<script>.
fs::path script_path(const EngineLocations& loc, const ScriptRule& rule) {
  if (auto v = loc.var(rule.override_var)) return fs::path(*v);
  if (loc.resource_dir) {
    fs::path p = *loc.resource_dir / "sidecar" / rule.script;
    if (is_file(p)) return p;
  }
  if (loc.build_tree && loc.build_tree->has_parent_path()) {
    return loc.build_tree->parent_path() / "sidecar" / rule.script;
  }
  return fs::path(rule.relative_fallback);
}

}  // namespace

EngineLocations EngineLocations::from_process(fs::path data_dir) {
  EngineLocations loc;
  loc.env = childproc::current_environment();
  loc.resource_dir = program_resource_dir();
#ifdef SORVIN_BUILD_TREE
  // Set only when the build defines the macro; otherwise build_tree stays empty and its fallbacks
  // are skipped.
  loc.build_tree = fs::path(SORVIN_BUILD_TREE);
#endif
  loc.data_dir = std::move(data_dir);
  return loc;
}

std::optional<std::string> EngineLocations::var(std::string_view name) const {
  auto v = childproc::env_value(env, name);
  // A value that is not valid UTF-8 is treated as unset, so the callers move on to their next
  // source.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

fs::path EngineLocations::engine_dir() const {
  if (auto v = var("SORVIN_ENGINE_DIR")) return fs::path(*v);
  if (resource_dir) {
    // The presence of gate.py is what marks a folder as the engine's; a folder without it is
    // passed over.
    if (fs::path p = *resource_dir / "sidecar" / "engine"; is_file(p / "gate.py")) return p;
    if (fs::path p = *resource_dir / "engine"; is_file(p / "gate.py")) return p;
  }
  if (build_tree && build_tree->has_parent_path()) {
    fs::path parent = build_tree->parent_path();
    if (fs::path p = parent / "sidecar" / "engine"; is_file(p / "gate.py")) return p;
    // For a build tree of /a/b/c/build, parent is /a/b/c and third is /a, giving /a/engine. The
    // checks below make sure those levels exist, and the result is returned without looking for
    // gate.py.
    fs::path third = parent.parent_path().parent_path();
    if (parent.has_parent_path() && parent.parent_path().has_parent_path()) return third / "engine";
  }
  return fs::path("engine");
}

fs::path EngineLocations::adapter_script() const {
  return script_path(*this, {"SORVIN_ADAPTER", "adapter.py", "sidecar/adapter.py"});
}

fs::path EngineLocations::extract_text_script() const {
  return script_path(*this, {"SORVIN_EXTRACT_TEXT", "extract_text.py", "sidecar/extract_text.py"});
}

fs::path EngineLocations::apply_docx_script() const {
  return script_path(*this, {"SORVIN_APPLY_DOCX", "apply_docx.py", "sidecar/apply_docx.py"});
}

fs::path EngineLocations::open_signin_script() const {
  return script_path(*this, {"SORVIN_OPEN_SIGNIN", "open_signin.py", "sidecar/open_signin.py"});
}

fs::path EngineLocations::browser_profile_dir(unsigned slot) const {
  return data_dir / ("browser-profile-" + std::to_string(slot));
}

std::expected<fs::path, IoError> EngineLocations::make_browser_profile_dir(unsigned slot) const {
  fs::path profile = browser_profile_dir(slot);
  if (auto made = make_private_folder(profile); !made) return std::unexpected(made.error());
  return profile;
}

fs::path EngineLocations::playwright_browsers_path() const {
  // An empty value falls through to the default here, unlike the script overrides, where empty
  // counts as set.
  if (auto v = var("PLAYWRIGHT_BROWSERS_PATH"); v && !v->empty()) return fs::path(*v);
  return data_dir / "ms-playwright";
}

std::optional<BrowsersFolderRefusal> EngineLocations::browsers_folder_refusal() const {
  fs::path folder = playwright_browsers_path().lexically_normal();
  // "/opt/browsers/" has an empty last part, so its parent_path is "/opt/browsers". Without this
  // step the later parent lookup would yield the folder itself, and the comparison with the
  // default folder would fail.
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();  // a trailing "/"
  // Turns one stat result into a refusal or none. `in_it` says the result belongs to the
  // containing folder, which changes the wording but still names the browsers folder first.
  auto refusal = [&](const struct stat& st, bool in_it) -> std::optional<BrowsersFolderRefusal> {
    // A shared install root owns and only root can change is read from, never installed into.
    const auto why = why_not_private_folder(st, true);
    if (!why) return std::nullopt;
    // An owner that is neither this user nor root is the reason given; otherwise the cause must be
    // who may write.
    const bool owner = st.st_uid != own_uid() && st.st_uid != 0;
    const std::string_view whom = owner ? "another user owns" : "other users can change";
    const fs::path parent = fs::absolute(folder).parent_path();
    return BrowsersFolderRefusal{
        in_it ? fmt::format("refusing the browsers folder {}: the folder it is in, {}, {}", path_text(folder),
                            path_text(parent), *why)
              : fmt::format("refusing the browsers folder {}: {}", path_text(folder), *why),
        fmt::format("Sorvin won't use its browser folder {}: {} {}.", path_text(folder), whom,
                    in_it ? "the folder it is in" : "it")};
  };
  struct stat st {};
  // A failed stat, as for a folder not created yet, is no refusal by itself; the containing folder
  // is still examined.
  if (::stat(folder.c_str(), &st) == 0) {
    if (auto refused = refusal(st, false)) return refused;
  }
  // Compared by path, so a variable that names the default folder also skips the parent check.
  if (folder == (data_dir / "ms-playwright").lexically_normal()) return std::nullopt;
  const fs::path parent = fs::absolute(folder).parent_path();
  if (::stat(parent.c_str(), &st) == 0) return refusal(st, true);
  return std::nullopt;
}

bool EngineLocations::browsers_folder_is_the_systems() const {
  struct stat st {};
  // A folder that cannot be examined answers false, the same as one this user owns.
  return ::stat(playwright_browsers_path().c_str(), &st) == 0 && st.st_uid != own_uid();
}

ChromePresence EngineLocations::find_chrome() const {
  ChromePresence out;
  out.installed = chrome_installed();
  // Without HOME there is no folder to try, and user_data_readable keeps its false default.
  if (auto dir = chrome_user_data_dir()) out.user_data_readable = can_list(*dir);
  return out;
}

bool EngineLocations::chrome_installed() const {
  const auto candidates = chrome_candidates();
  return std::any_of(candidates.begin(), candidates.end(), [](const fs::path& p) { return is_file(p); });
}

std::vector<fs::path> EngineLocations::chrome_candidates() const {
  std::vector<fs::path> out(chrome_fixed_paths.begin(), chrome_fixed_paths.end());
  const std::string path = childproc::env_value(env, "PATH").value_or("");
  // The name is the outer loop, so google-chrome is looked for in every PATH folder before
  // google-chrome-stable is tried at all.
  for (std::string_view name : {"google-chrome", "google-chrome-stable", "chromium"}) {
    std::size_t start = 0;
    while (start < path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      const std::string dir = path.substr(start, end - start);
      // "/usr/bin::/bin" yields two folders: the empty entry between the colons is skipped, not
      // read as the current directory.
      if (!dir.empty()) out.push_back(fs::path(dir) / name);
      start = end + 1;
    }
  }
  return out;
}

std::optional<fs::path> EngineLocations::chrome_user_data_dir() const {
  auto home = childproc::env_value(env, "HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".config" / "google-chrome";
}

childproc::SpawnSpec EngineLocations::python_command(std::string program) const {
  childproc::SpawnSpec spec;
  spec.program = std::move(program);
  spec.base_env = env;
  // The unset variables could redirect the interpreter's module search or startup. The browsers
  // path is set even when it is the default, because the child cannot work that out for itself.
  spec.env_edits = {
      childproc::EnvEdit::unset("PYTHONPATH"),
      childproc::EnvEdit::unset("PYTHONHOME"),
      childproc::EnvEdit::unset("PYTHONSTARTUP"),
      childproc::EnvEdit::set("PYTHONNOUSERSITE", "1"),
      childproc::EnvEdit::set("PLAYWRIGHT_BROWSERS_PATH", path_text(playwright_browsers_path())),
      childproc::EnvEdit::set("PYTHONDONTWRITEBYTECODE", "1"),
      childproc::EnvEdit::set("PYTHONPYCACHEPREFIX", path_text(data_dir / "pycache")),
  };
  return spec;
}

std::string engine_python_path(const std::optional<fs::path>& resource_dir) {
  // The path is not checked for existence; an empty string only means there was no resource
  // folder.
  if (!resource_dir) return {};
  return path_text(*resource_dir / "sidecar" / "python" / "bin" / "python3");
}

std::optional<fs::path> program_resource_dir() {
  std::error_code ec;
  // The kernel keeps this link to the running program, so the answer does not depend on the
  // working directory or on how the program was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace sorvin
