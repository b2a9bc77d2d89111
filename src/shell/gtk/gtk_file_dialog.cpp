/*
 * Shows the desktop's file chooser on the UI thread and hands the chosen path, or none, to the
 * caller's callback. pick_file passes the work to show() through the shell; the answer comes
 * later, from the chooser's "response" signal. If the shell has gone or takes no task, the
 * callback gets none at once, so the caller is not left waiting.
 */
#include "shell/gtk/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/gtk/gtk_shell_impl.hpp"

namespace sorvin::shell {

void GtkShellFileDialog::pick_file(FileDialogRequest request, FileChosen done) {
  auto impl = impl_.lock();
  if (!impl) {
    done(std::nullopt);
    return;
  }
  // `done` is copied into the task, not moved: the next line still needs it when the task is
  // refused.
  auto shown = impl->on_ui([request = std::move(request), done] { show(request, done); });
  if (!shown) done(std::nullopt);
}

void GtkShellFileDialog::show(const FileDialogRequest& request, const FileChosen& done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  for (const FileFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // GTK matches patterns case-sensitively: CV.PDF must show under "*.pdf" too.
    for (const std::string& pattern : f.patterns) {
      gtk_file_filter_add_pattern(filter, any_case_pattern(pattern).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  // The answer comes after show() has returned, so the callback lives on the heap; the signal
  // connection owns it and deletes it when it goes with the dialog.
  auto* pending = new FileChosen(done);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
          }
        }
        (*static_cast<FileChosen*>(data))(std::move(chosen));
        g_object_unref(dialog);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<FileChosen*>(data); }, GConnectFlags{});
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace sorvin::shell
