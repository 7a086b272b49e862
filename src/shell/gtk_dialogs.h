#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "shell/dialogs.h"
#include "shell/ipc.h"

namespace zedevared_uzo::shell {

// The page's "plugin:dialog|<op>" calls ("message", "open", "save"). With a
// scripted answerer (test profile) the answer comes from it at once; else the
// system's dialog opens, modal to `parent`, and the call is answered when the
// user closes it. Refuses bad arguments with the reader's text. Main thread.
void run_dialog(std::string_view op, IpcCall& call, ScriptedDialogs* scripted, GtkWindow* parent);

}  // namespace zedevared_uzo::shell
