// The system's file chooser for the windowed shell.
#pragma once

#include <memory>
#include <utility>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/platform_services.hpp"

namespace sorvin::shell {

// The system's file chooser (a portal's where the desktop offers one), one at a time per call.
class GtkShellFileDialog final : public FileDialog {
 public:
  explicit GtkShellFileDialog(std::weak_ptr<GtkShell::Impl> impl) : impl_(std::move(impl)) {}

  void pick_file(FileDialogRequest request, FileChosen done) override;

 private:
  static void show(const FileDialogRequest& request, const FileChosen& done);

  const std::weak_ptr<GtkShell::Impl> impl_;
};

}  // namespace sorvin::shell
