// The system's dialogs (GtkMessageDialog, GtkFileChooserNative) behind the
// page's dialog calls.

#include "shell/gtk_dialogs.h"

#include <filesystem>
#include <string>

#include "shell/glib_handles.h"

namespace zedevared_uzo::shell {

namespace {

// Shows the box and returns at once; the answer goes out later from the response handler. An
// unknown kind or button set keeps the defaults, an information box with one OK button.
void native_message_dialog(GtkWindow* parent, const MessageDialogRequest& request, IpcCall call) {
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
  if (request.kind == "error") type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (request.buttons == "YesNo") buttons = GTK_BUTTONS_YES_NO;
  if (request.buttons == "OkCancel") buttons = GTK_BUTTONS_OK_CANCEL;
  // The text is passed as an argument of "%s", so percent signs in it are not read as format
  // directives.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type, buttons, "%s", request.message.c_str());
  if (request.title) gtk_window_set_title(GTK_WINDOW(dialog), request.title->c_str());
  struct Held {
    MessageDialogRequest request;
    IpcCall call;
  };
  // The request and the call must outlive this function, so they move to the heap. The signal
  // connection owns them: its destroy notify deletes them once the connection is gone, which
  // happens when the dialog is destroyed.
  auto* held = new Held{request, std::move(call)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* h = static_cast<Held*>(data);
        // Closing the box without pressing a button gives another response code and counts as
        // negative: a "YesNo" box then answers "No".
        const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
        h->call.reply().ok(message_answer(h->request, yes));
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(dialog);
}

// Save when `save`; then only the fields of SaveDialogRequest count.
void native_file_dialog(GtkWindow* parent, bool save, const OpenDialogRequest& open, IpcCall call) {
  const auto& filters = open.filters;
  const auto& title = open.title;
  const auto& default_path = open.default_path;
  // The directory flag matters only for open; a save ignores it.
  GtkFileChooserAction action = save             ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : open.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                 : GTK_FILE_CHOOSER_ACTION_OPEN;
  // The native chooser is a plain GObject owned by its creator, not a widget owned by GTK, so the
  // response handler has to release it.
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action,
                                                             save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, open.multiple);
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (default_path) {
      // The chooser takes folder and name separately: "/home/a/x.bak" gives the folder "/home/a"
      // and the name "x.bak", while "x.bak" alone leaves the folder to the chooser.
      const std::filesystem::path p(*default_path);
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  } else if (default_path) {
    // For open, the whole default path is taken as the folder to start in.
    gtk_file_chooser_set_current_folder(chooser, default_path->c_str());
  }
  struct Held {
    bool multiple;
    IpcCall call;
  };
  // Fixed now, since the request is gone by the time the user answers. It decides the shape of the
  // answer: a list when set, even for one file, else a single string.
  auto* held = new Held{!save && open.multiple, std::move(call)};
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* h = static_cast<Held*>(data);
        // The dialog's one reference, taken at creation, goes when this ends.
        const GRef<GtkNativeDialog> release(dialog);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        auto utf8 = [](const char* name) {
          GChars text(g_filename_to_utf8(name, -1, nullptr, nullptr, nullptr));
          return std::string(text ? text.get() : name);
        };
        // Stays null unless the user accepted, so a cancelled dialog answers null.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (h->multiple) {
            answer = Json::array();
            const GStringListRef names(gtk_file_chooser_get_filenames(chooser));
            // The list owns its strings; utf8() returns a copy of each, so the answer does not
            // depend on them.
            for (GSList* n = names.get(); n != nullptr; n = n->next) {
              answer.push_back(utf8(static_cast<char*>(n->data)));
            }
          } else if (GChars name{gtk_file_chooser_get_filename(chooser)}) {
            answer = utf8(name.get());
          }
        }
        h->call.reply().ok(answer);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, G_CONNECT_DEFAULT);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// ---- navigation

}  // namespace

// Arguments are checked before the way of answering is chosen, so a scripted run refuses the same
// bad input as a real dialog.
void run_dialog(std::string_view op, IpcCall& call, ScriptedDialogs* scripted, GtkWindow* parent) {
  if (op == "message") {
    auto request = parse_message_dialog(call.args());
    if (!request) return call.reply().refuse(to_string(request.error()));
    if (scripted != nullptr) {
      auto answer = scripted->next("message", call.args());
      // Only a string is passed through. Null, an empty queue or another type answers as the
      // negative button.
      if (answer && answer->is_string()) return call.reply().ok(*answer);
      return call.reply().ok(message_answer(*request, false));
    }
    // The call is moved out here, so the caller must not use it after this returns.
    return native_message_dialog(parent, *request, std::move(call));
  }
  const bool save = op == "save";
  OpenDialogRequest request;
  if (save) {
    auto parsed = parse_save_dialog(call.args());
    if (!parsed) return call.reply().refuse(to_string(parsed.error()));
    // Fills the base part only; multiple and directory stay false for a save.
    static_cast<SaveDialogRequest&>(request) = std::move(*parsed);
  } else {
    auto parsed = parse_open_dialog(call.args());
    if (!parsed) return call.reply().refuse(to_string(parsed.error()));
    request = std::move(*parsed);
  }
  if (scripted != nullptr) {
    auto answer = scripted->next(std::string(op), call.args());
    return call.reply().ok(answer ? *answer : Json(nullptr));
  }
  native_file_dialog(parent, save, request, std::move(call));
}

}  // namespace zedevared_uzo::shell
