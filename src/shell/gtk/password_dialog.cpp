/*
 * Turns a blocking question from a worker thread into a GTK dialog on the main loop. `ask` posts a
 * task that runs `show_dialog`, then sleeps on the `Pending` it shares with that task. The
 * `Request` travels from the task into the dialog's object data, and `on_response`,
 * `close_password_dialogs` or the `Request` destructor fills in the answer and wakes the asker.
 * Dialogs are not kept in a list: they are found again among GTK's toplevels by widget name, so
 * those names must stay in step with the lookups.
 */
#include "shell/gtk/password_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/gtk_testing.hpp"

namespace sorvin::shell {
namespace {

constexpr const char* kDialogName = "sorvin-password-dialog";
constexpr const char* kEntryName = "sorvin-password-entry";
constexpr const char* kNoticeName = "sorvin-password-notice";
constexpr const char* kMessageName = "sorvin-password-message";
constexpr const char* kRequestKey = "sorvin-password-request";

// The asking thread's side: the first answer wins.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  PasswordPrompt::Answer answer;

  // May be called more than once for one question: after an answer, the later call from the
  // `Request` destructor finds `done` set and changes nothing.
  void finish(PasswordPrompt::Status status, SecretString password = {}) {
    std::lock_guard lock(mu);
    if (done) return;
    answer.status = status;
    answer.password = std::move(password);
    done = true;
    cv.notify_all();
  }
};

// One showing. Owned by the queued task until it runs, then by the dialog; whichever drops it last without
// an answer having been given answers "unavailable", so the asking thread is never left waiting.
struct Request {
  explicit Request(std::shared_ptr<Pending> p) : pending(std::move(p)) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { pending->finish(PasswordPrompt::Status::Unavailable); }

  std::shared_ptr<Pending> pending;
  // Borrowed from the entry, which holds the one reference after `show_dialog`; null until the
  // dialog is built.
  GtkEntryBuffer* buffer = nullptr;
};

// Whatever is not OK counts as a cancel, so Escape and closing the window
// (GTK_RESPONSE_DELETE_EVENT) answer the same as the Cancel button.
void on_response(GtkDialog* dialog, gint response, gpointer) {
  auto* request = static_cast<std::shared_ptr<Request>*>(g_object_get_data(G_OBJECT(dialog), kRequestKey));
  if (request == nullptr) return;
  GtkEntryBuffer* buffer = (*request)->buffer;
  if (response == GTK_RESPONSE_OK) {
    // Read in place (no copy is made by GTK) into the one secret copy, then emptied: the buffer overwrites
    // the text it deletes.
    SecretString typed(
        std::string_view(gtk_entry_buffer_get_text(buffer), gtk_entry_buffer_get_bytes(buffer)));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    (*request)->pending->finish(PasswordPrompt::Status::Answered, std::move(typed));
  } else {
    // A cancelled entry may hold typed text too; -1 deletes through to the end.
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    (*request)->pending->finish(PasswordPrompt::Status::Cancelled);
  }
  // Comes last: destroying the dialog lets go of the entry, and with it the buffer read above.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returns as soon as the dialog is up, without a nested loop; the answer comes later through the
// "response" signal.
void show_dialog(const std::shared_ptr<Request>& request, const std::string& message,
                 bool after_wrong_answer) {
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons(std::string(kUnlockCaption).c_str(), nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_widget_set_name(dialog, kDialogName);
  GtkWindow* window = GTK_WINDOW(dialog);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  // Works together with `gtk_entry_set_activates_default` below: Enter in the entry then gives the
  // OK response.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);

  // A plain label, not markup: a "<" or "&" in the message shows as typed.
  GtkWidget* text = gtk_label_new(message.c_str());
  gtk_widget_set_name(text, kMessageName);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_box_pack_start(GTK_BOX(content), text, FALSE, FALSE, 0);

  if (after_wrong_answer) {
    GtkWidget* notice = gtk_label_new(std::string(kWrongPasswordNotice).c_str());
    gtk_widget_set_name(notice, kNoticeName);
    gtk_label_set_xalign(GTK_LABEL(notice), 0);
    gtk_box_pack_start(GTK_BOX(content), notice, FALSE, FALSE, 0);
  }

  request->buffer = gtk_entry_buffer_new(nullptr, 0);
  GtkWidget* entry = gtk_entry_new_with_buffer(request->buffer);
  g_object_unref(request->buffer);  // the entry holds it, and outlives every use below
  gtk_widget_set_name(entry, kEntryName);
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Password");
  gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);

  // The dialog gets its own heap-held share of the request, freed with the dialog's data. Once the
  // task is destroyed this is the last share, so a dialog that goes away unanswered still wakes
  // the asker.
  g_object_set_data_full(G_OBJECT(dialog), kRequestKey, new std::shared_ptr<Request>(request),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Request>*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(entry);
  gtk_window_present(window);
}

// Depth first, the widget itself included; null when no widget below carries the name.
GtkWidget* find_child(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = find_child(GTK_WIDGET(c->data), name);
  }
  // Frees the list alone: the widgets in it belong to their container.
  g_list_free(children);
  return found;
}

// The password dialogs now open, shown or not.
std::vector<GtkWidget*> password_dialogs() {
  GList* windows = gtk_window_list_toplevels();
  std::vector<GtkWidget*> found;
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (g_strcmp0(gtk_widget_get_name(widget), kDialogName) == 0) found.push_back(widget);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

void close_password_dialogs() {
  // Walks a vector gathered beforehand, so destroying a dialog does not disturb the search for the
  // others.
  for (GtkWidget* dialog : password_dialogs()) {
    auto* request = static_cast<std::shared_ptr<Request>*>(g_object_get_data(G_OBJECT(dialog), kRequestKey));
    if (request != nullptr) {
      gtk_entry_buffer_delete_text((*request)->buffer, 0, -1);
      // Answered here rather than when GTK lets the dialog go, which may be later than this.
      (*request)->pending->finish(PasswordPrompt::Status::Unavailable);
    }
    gtk_widget_destroy(dialog);
  }
}

PasswordPrompt::Answer GtkPasswordPrompt::ask(std::string_view message, bool after_wrong_answer) {
  // Waiting on the loop's own thread would stop the very loop that has to show the dialog. Without
  // an `on_ui_thread` function that check is skipped.
  if (!ui_.post || (ui_.on_ui_thread && ui_.on_ui_thread())) return {};
  auto pending = std::make_shared<Pending>();
  auto request = std::make_shared<Request>(pending);
  // The request is moved, not copied: a share kept here would hold the `Request` alive while this
  // thread waits, and a task dropped unrun could then never wake it.
  auto posted = ui_.post([request = std::move(request), text = std::string(message), after_wrong_answer] {
    show_dialog(request, text, after_wrong_answer);
  });
  if (!posted) return {};
  std::unique_lock lock(pending->mu);
  // An answer given before this line is reached is seen at once through `done`, and a spurious
  // wake-up goes back to waiting. There is no time limit.
  pending->cv.wait(lock, [&] { return pending->done; });
  // Moved out under the lock, so the password is not copied; `done` stays true, which keeps a
  // later `finish` away from the emptied answer.
  return std::move(pending->answer);
}

namespace testing {

// Unlike `password_dialogs`, passes over dialogs that are not visible, and stops at the first
// match.
GtkWidget* open_password_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    if (g_strcmp0(gtk_widget_get_name(widget), kDialogName) == 0 && gtk_widget_get_visible(widget)) {
      found = widget;
    }
  }
  g_list_free(windows);
  return found;
}

GtkEntry* password_entry(GtkWidget* dialog) {
  GtkWidget* entry = find_child(dialog, kEntryName);
  return entry != nullptr ? GTK_ENTRY(entry) : nullptr;
}

GtkLabel* password_message(GtkWidget* dialog) {
  GtkWidget* label = find_child(dialog, kMessageName);
  return label != nullptr ? GTK_LABEL(label) : nullptr;
}

// Null on a first try, since the notice is built just for a question that follows a wrong
// password.
GtkLabel* wrong_password_notice(GtkWidget* dialog) {
  GtkWidget* label = find_child(dialog, kNoticeName);
  return label != nullptr ? GTK_LABEL(label) : nullptr;
}

}  // namespace testing

}  // namespace sorvin::shell
