// The window on Linux: GTK 3 + WebKitGTK 4.1. The GTK main thread runs only
// the window's code (this file and the dialogs); workers reach it through
// MainQueue::post().

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/serial_worker.h"
#include "shell/acl.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/glib_handles.h"
#include "shell/gtk_dialogs.h"
#include "shell/shell.h"
#include "shell/updater_service.h"

namespace zedevared_uzo::shell {

namespace {

auto logger() { return log::get("zedevared_uzo::shell"); }

// A FIFO of work for the GTK main thread. One idle source at a time drains
// it, so work runs in the order it was posted. Thread-safe.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Adds the work and, when no drain is pending, one idle source to run it. Three posts before the
  // loop turns give one source and one batch of three. After close() new work is dropped.
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(work));
    if (scheduled_) return;
    scheduled_ = true;
    // The source holds its own shared_ptr on the heap, so the queue lives at least as long as the
    // source; the destroy notify deletes that pointer when the source is removed. At default
    // priority the work runs ahead of ordinary idle sources.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                    [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  }

  // Drops pending and future work. Main thread.
  void close() {
    // Swapped out under the lock but destroyed after it is released. Destroying a work item runs
    // the destructors of what it captured, and one of those that posted again would block on a
    // mutex this thread already holds.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
  }

 private:
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    // Takes the whole queue and clears the flag under one lock, so work posted by a running item
    // gets a new source and a later batch. If the flag stayed set, that work would find no source
    // to run it.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self.mutex_);
      batch.swap(self.queue_);
      self.scheduled_ = false;
    }
    for (auto& work : batch) {
      {
        // Checked before each item, since an earlier one may have closed the queue. The lock is
        // released again before the work runs, because the work may itself post.
        std::lock_guard lock(self.mutex_);
        if (self.closed_) return G_SOURCE_REMOVE;
      }
      work();
    }
    return G_SOURCE_REMOVE;
  }

  // Guards the three fields below.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  // True while an idle source is pending that has not yet taken the queue.
  bool scheduled_ = false;
  bool closed_ = false;
};

class GtkShell;

// The page side of calls: numbered channel events and answers, queued to the
// main thread in order and handed to WebKit there.
class WindowLink final : public PageLink {
 public:
  WindowLink(std::shared_ptr<MainQueue> queue, GtkShell* shell) : queue_(std::move(queue)), shell_(shell) {}
  // The generation travels with each script from the call to the main thread, so evaluate() can
  // drop it when the page has changed in between.
  void deliver(uint64_t generation, uint64_t channel, uint64_t index, std::string json_text) override;
  void end_channel(uint64_t generation, uint64_t channel, uint64_t count) override;
  void answer(uint64_t generation, uint64_t call, std::string envelope) override;
  // Set once while the window is built, before any page can call.
  void set_delivery_key(std::string key) { delivery_key_ = std::move(key); }

 private:
  std::shared_ptr<MainQueue> queue_;
  std::string delivery_key_;
  GtkShell* shell_;  // outlives every posted work: the queue is closed first
};

// Ties the window, the page bridge and the services together. Its window state has no lock:
// window_, view_ and generation_ are used from GTK callbacks and posted work, both on the main
// thread. The callbacks get this object as their untyped data pointer, so it must outlive the
// signal connections.
class GtkShell final : public Shell {
 public:
  // Members are initialised in the order of their declaration: paths_ reads context_, and link_
  // copies queue_, so context_ and queue_ must stay declared before them.
  GtkShell(Context context, Hooks hooks, const LaunchOptions& options)
      : context_(std::move(context)),
        hooks_(std::move(hooks)),
        options_(options),
        paths_(context_),
        assets_(AssetTable::embedded()),
        queue_(std::make_shared<MainQueue>()),
        link_(std::make_shared<WindowLink>(queue_, this)),
        exit_worker_("rz-exit") {}

  const PathResolver& paths() const override { return paths_; }
  void post(std::function<void()> work) override { queue_->post(std::move(work)); }
  // The code is set and the window closed by posted work, so another thread may call this.
  // Destroying the window is what ends the loop; run() then returns the code, unless a restart was
  // asked for.
  void request_exit(int code) override {
    post([this, code] {
      exit_code_ = code;
      close_window();
    });
  }
  void register_service(std::string group, ServiceHandler handler) override {
    // A later registration of the same group replaces the earlier one. The setup hook runs after
    // install_services(), so it can replace a built-in group as well.
    services_[std::move(group)] = std::move(handler);
  }

  int run();

  // Main thread: hand a script to the page when `generation` is current.
  void evaluate(uint64_t generation, const std::string& script) {
    // A script for an earlier page load is dropped: one made under generation 3 does nothing once
    // generation_ is 4. view_ is null after the window is destroyed, so late work ends here too.
    if (view_ == nullptr || generation != generation_) return;
    // No callback is passed, so the result of the script is not looked at.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

 private:
  bool build_window();
  bool make_web_context();
  void make_content_manager();
  void make_view();
  void make_toplevel();
  void install_services();
  void close_window() {
    // This emits "destroy", which runs on_destroy() and ends the loop. A second call finds window_
    // null and does nothing.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }
  // Takes one request of the page; the refusal text when it is not taken.
  std::optional<std::string> handle_message(std::string_view text);
  void run_service(const ServiceName& name, IpcCall call);
  void open_url(IpcCall& call);
  void launch_uri(const char* uri);

  static void on_uri_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_signal(gpointer self);

  Context context_;
  Hooks hooks_;
  LaunchOptions options_;
  PathResolver paths_;
  AssetTable assets_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<WindowLink> link_;
  SerialWorker exit_worker_;  // runs the exit hook off this thread
  // Expected in the requests of the page, which gets it through the bridge script.
  std::string invoke_key_;
  // Goes into the bridge script and, by way of the link, into the scripts that carry events and
  // answers to the page.
  std::string delivery_key_;
  // Set only in the test profile, when the environment names a queue file; otherwise the system's
  // dialogs are used.
  std::optional<ScriptedDialogs> scripted_;
  bool automation_ = false;

  GRef<WebKitWebContext> web_context_;
  GRef<WebKitUserContentManager> content_manager_;
  GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list
  WebKitWebView* view_ = nullptr;  // owned by the window
  uint64_t generation_ = 0;        // page loads committed
  std::map<std::string, ServiceHandler, std::less<>> services_;
  std::unique_ptr<UpdaterService> updater_;
  // Makes on_destroy() start the exit hook and quit the loop only once.
  bool exiting_ = false;
  // Read by run() after the loop: the process is then replaced instead of returning exit_code_.
  bool restart_ = false;
  int exit_code_ = 0;
};

// The script is built on the calling thread, and only its evaluation is posted. The text sits
// behind a shared_ptr, so copying the posted function does not copy a large payload.
void WindowLink::deliver(uint64_t generation, uint64_t channel, uint64_t index, std::string json_text) {
  auto script = std::make_shared<std::string>(deliver_script(delivery_key_, channel, index, json_text));
  queue_->post([shell = shell_, generation, script] { shell->evaluate(generation, *script); });
}

// Uses the same queue as deliver(), so the end of a channel reaches the page after the events
// posted before it.
void WindowLink::end_channel(uint64_t generation, uint64_t channel, uint64_t count) {
  queue_->post([shell = shell_, generation, script = end_script(delivery_key_, channel, count)] {
    shell->evaluate(generation, script);
  });
}

void WindowLink::answer(uint64_t generation, uint64_t call, std::string envelope) {
  queue_->post([shell = shell_, generation, script = settle_script(delivery_key_, call, envelope)] {
    shell->evaluate(generation, script);
  });
}

// ---- assets

void GtkShell::on_uri_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The origin is checked first; the path of a refused address is not looked up.
  if (uri == nullptr || !is_app_origin(uri)) {
    const GErrorRef error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the program's origin"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Percent codes are undone before the lookup, so "/a%20b.js" is searched as "/a b.js". GLib
  // returns null for a broken code such as "%zz", and then the raw path is used.
  GChars path(g_uri_unescape_string(raw_path != nullptr ? raw_path : "", nullptr));
  auto asset = serve_asset(self->assets_, path ? std::string_view(path.get()) : std::string_view(raw_path));
  if (!asset) {
    const GErrorRef error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset for %s", raw_path));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const gssize size = static_cast<gssize>(asset->bytes.size());
  // The asset is copied and GBytes takes over the copy, so the stream does not depend on the
  // table's memory while WebKit reads from it.
  const GBytesRef bytes(g_bytes_new_take(g_memdup2(asset->bytes.data(), asset->bytes.size()), asset->bytes.size()));
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  // Only HTML gets the policy header, because the policy of a document governs what that document
  // loads and runs.
  if (asset->is_html) {
    const std::string policy(kContentSecurityPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- IPC

// The message is replied to before this returns, in the message's own script
// context, and neither the reply nor the context is kept: WebKit drops its
// shared script-message context after some idle seconds, and a reply made
// later in a held one damages the heap. The command's answer reaches the page
// later through settle_script, like channel events.
gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Starts as the accepted reply, which says only that the request was taken. The branches below
  // replace it with an error envelope when it was not.
  std::string immediate(kAcceptedReply);
  if (!jsc_value_is_string(value)) {
    logger()->warn("IPC request refused: not a text message");
    immediate = error_envelope("invalid IPC request");
  } else {
    GChars text(jsc_value_to_string(value));
    if (auto refusal = self->handle_message(text ? std::string_view(text.get()) : std::string_view())) {
      immediate = error_envelope(Json(std::move(*refusal)));
    }
  }
  const GRef<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), immediate.c_str()));
  webkit_script_message_reply_return_value(reply, answer.get());
  // TRUE tells WebKit that the reply is dealt with here.
  return TRUE;
}

// Returns text only when a request is turned away before it becomes a call: take_bridge_request()
// rejects it, or the page is off the origin. Once an IpcCall exists, failures go out through its
// reply and this returns nullopt, so the page does not get two different refusals for one call.
std::optional<std::string> GtkShell::handle_message(std::string_view text) {
  // The key comes first: nothing of a request without it is looked at. The
  // refusal names what is wrong and holds nothing of the message.
  auto request = take_bridge_request(text, invoke_key_);
  if (!request) {
    logger()->warn("{}", request.error());
    logger()->flush();
    return std::move(request.error());
  }
  // The address is asked from the view itself and not taken from the message. Without a view there
  // is no address, and the request is refused.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !is_app_origin(uri)) {
    logger()->warn("IPC request refused: the page is not on the program's origin");
    logger()->flush();
    return "IPC request refused: the page is not on the program's origin";
  }
  // Binds the call to the page load that made it. An answer that is ready only after a reload
  // still carries the old generation, and evaluate() drops it.
  IpcCall call(std::move(request->cmd), std::move(request->args), link_, request->call, generation_);
  // A name that parses as a service is handled by the table in this object, after the access
  // check; other names go to the command hook. The dialog call "open", for instance, arrives as
  // group "dialog" with operation "open".
  if (auto service = parse_service_name(call.command())) {
    if (auto refusal = acl_refusal(call.command(), call.window_label(), true)) {
      call.reply().refuse(*refusal);
      return std::nullopt;
    }
    run_service(*service, std::move(call));
    return std::nullopt;
  }
  if (!hooks_.command) {
    call.reply().refuse(fmt::format("Command {} not found", call.command()));
    return std::nullopt;
  }
  // The handler only queues the call: command bodies never run on this thread.
  const std::string name = call.command();
  const Reply reply = call.reply();  // the handler may have moved the call away
  // An exception let through here would unwind into the C code that emitted the signal, so it is
  // turned into an error answer.
  try {
    // False means that the hook knows no command of this name.
    if (!hooks_.command(call)) reply.refuse(fmt::format("Command {} not found", name));
  } catch (const std::exception& e) {
    logger()->error("command {} could not be handed over: {}", name, e.what());
    reply.error(serialize_app_error(AppError::shell(e.what())));
  }
  return std::nullopt;
}

// The call belongs to this function and ends with it. A handler that answers later must move it
// out of the reference it gets, as run_dialog() does for a native dialog.
void GtkShell::run_service(const ServiceName& name, IpcCall call) {
  auto it = services_.find(name.group);
  if (it == services_.end()) {
    call.reply().refuse(fmt::format("plugin {} not found", name.group));
    return;
  }
  it->second(name.operation, call);
}

// Fills the table of built-in services before the window exists. The handlers therefore look at
// window_ and scripted_ when they are called, since build_window() sets both later.
void GtkShell::install_services() {
  services_["app"] = [this](std::string_view, IpcCall& call) { call.reply().ok(context_.version); };
  services_["dialog"] = [this](std::string_view op, IpcCall& call) {
    run_dialog(op, call, scripted_ ? &*scripted_ : nullptr, window_ != nullptr ? GTK_WINDOW(window_) : nullptr);
  };
  services_["opener"] = [this](std::string_view, IpcCall& call) { open_url(call); };
  // The program folder is read now: once an update has replaced it, the
  // running executable's link names the removed old copy.
  auto program_dir = paths_.resource_dir();
  auto caches = paths_.cache_dir();
  // A folder that cannot be determined becomes an empty path instead of an error, so the window
  // still opens.
  updater_ = std::make_unique<UpdaterService>(
      updater_settings(context_.test_profile), context_.version,
      InstallPlace{program_dir ? *program_dir : fs::path(), caches ? *caches : fs::path()});
  services_["updater"] = [this](std::string_view op, IpcCall& call) { updater_->updater(op, call); };
  services_["resources"] = [this](std::string_view op, IpcCall& call) { updater_->resources(op, call); };
  // The operation name is not looked at: a call to this group asks for a restart. Closing the
  // window directly would clear view_ and evaluate() would drop the answer, so the close is posted
  // behind it.
  services_["process"] = [this](std::string_view, IpcCall& call) {
    call.reply().ok(nullptr);
    logger()->info("restart requested by the page");
    // After the answer has been handed to the page.
    post([this] {
      restart_ = true;
      close_window();
    });
  };
  services_["log"] = [](std::string_view, IpcCall& call) {
    auto fields = FieldReader::of(call.args(), "struct LogArgs");
    if (!fields) {
      call.reply().refuse(to_string(fields.error()));
      return;
    }
    auto message = fields->string_or("message", "");
    auto page = log::get("zedevared_uzo::page");
    spdlog::level::level_enum level = spdlog::level::info;
    // A missing level, or one that is neither an unsigned number nor a string, keeps info.
    if (const Json* l = fields->find("level")) {
      if (l->is_number_unsigned()) {
        // Indexed by the page's level number, with larger numbers capped at 5: 1 is trace, 4 is a
        // warning, and 9 is treated as 5, an error. 0 counts as info.
        static constexpr spdlog::level::level_enum kByNumber[] = {spdlog::level::info,  spdlog::level::trace,
                                                                  spdlog::level::debug, spdlog::level::info,
                                                                  spdlog::level::warn,  spdlog::level::err};
        level = kByNumber[std::min<uint64_t>(l->get<uint64_t>(), 5)];
      } else if (l->is_string()) {
        level = spdlog::level::from_str(l->get<std::string>());
      }
    }
    // The text is an argument and not the format string, so braces in it are printed as they are.
    // A message of the wrong type is logged as empty text.
    page->log(level, "{}", message ? *message : std::string());
    call.reply().ok(nullptr);
  };
}

// ---- opener

void GtkShell::launch_uri(const char* uri) {
  if (context_.test_profile) {
    logger()->info("opener: the test profile does not launch outside programs");
    return;
  }
  GErrorOut error;
  // A failed launch is logged and goes no further, as callers get no result from here. The log
  // line carries the library's reason.
  if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) {
    logger()->warn("could not open an address: {}", error.message("unknown error"));
  }
}

// Reads the address, puts it to opener_refusal() and only then launches it. Links followed in the
// page go through the same check in on_decide_policy(), so both routes accept the same addresses.
void GtkShell::open_url(IpcCall& call) {
  auto fields = FieldReader::of(call.args(), "struct OpenUrlArgs");
  if (!fields) return call.reply().refuse(to_string(fields.error()));
  auto url = fields->string("url");
  if (!url) return call.reply().refuse(to_string(url.error()));
  if (auto refusal = opener_refusal(*url)) return call.reply().refuse(*refusal);
  launch_uri(url->c_str());
  call.reply().ok(nullptr);
}

// ---- navigation

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // FALSE leaves responses to WebKit's default handling. The early return is needed for the cast
  // below, because a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  // Both conditions count: a request for a new window is turned down even when it points at the
  // program's own origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Leaving the origin (a link, a dropped file, a new window): never inside
  // the window. A link the user followed to a web, mail or phone address
  // opens in the system's own program.
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                    type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // An empty optional from opener_refusal() means that the address may be opened. A navigation
  // started by a script has link false, so it is ignored without launching anything.
  if (link && !opener_refusal(target)) self->launch_uri(target.c_str());
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: channels of the previous one are stale.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<GtkShell*>(data)->generation_;
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Page navigation and the inspector have no place in this window.
  const GListRef items(g_list_copy(webkit_context_menu_get_items(menu)));
  for (GList* i = items.get(); i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  // FALSE lets WebKit show what is left of the menu.
  return FALSE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const ApplicationInfoRef info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), self->context_.product_name.c_str());
  webkit_application_info_set_version(info.get(), 0, 1, 1);
  webkit_automation_session_set_application_info(session, info.get());
  // When the driver asks for a view it is given the existing one, so a test works on the real
  // window and no second view is made.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) { return static_cast<GtkShell*>(d)->view_; }),
                   self);
  logger()->info("automation session started");
}

// ---- lifecycle

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Both widgets are going away, so the pointers are cleared first. Posted work and messages that
  // come later test them for null before use.
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->exiting_) return;
  self->exiting_ = true;
  // Reaping the engines may take seconds: it runs on a worker while the loop
  // winds down, and run() waits for it after the loop.
  if (self->hooks_.on_exit) self->exit_worker_.submit(self->hooks_.on_exit);
  // Makes gtk_main() return in run(), which then does the rest of the shutdown.
  gtk_main_quit();
}

gboolean GtkShell::on_signal(gpointer data) {
  // GLib calls this from the main loop and not in signal context, so GTK may be used here. The
  // source stays installed; a second signal finds window_ null and changes nothing.
  static_cast<GtkShell*>(data)->close_window();
  return G_SOURCE_CONTINUE;
}

// The order is fixed by what each step needs: the keys go into the bridge script, the view is made
// from the context and the content manager, and the window holds the view. The page is loaded
// last, when the handlers are connected. On false the reason is already on stderr.
bool GtkShell::build_window() {
  auto key = make_invoke_key();
  if (!key) {
    std::fprintf(stderr, "error while building %s: %s\n", context_.product_name.c_str(),
                 to_string(key.error()).c_str());
    return false;
  }
  invoke_key_ = std::move(*key);
  // A second key for the other direction: the first marks what the page sends, this one what is
  // sent to the page.
  auto delivery_key = make_invoke_key();
  if (!delivery_key) {
    std::fprintf(stderr, "error while building %s: %s\n", context_.product_name.c_str(),
                 to_string(delivery_key.error()).c_str());
    return false;
  }
  delivery_key_ = *delivery_key;
  link_->set_delivery_key(std::move(*delivery_key));
  if (context_.test_profile) {
    // An empty variable counts as unset, which leaves the system's dialogs in use.
    if (const char* queue = std::getenv("SORVI_TEST_DIALOG_ANSWERS"); queue != nullptr && *queue != '\0') {
      scripted_.emplace(queue);
    }
  }
  // Needs the launch option and the test profile together. It must be settled before the context
  // and the view are made, since both read it.
  automation_ = options_.automation && context_.test_profile;
  if (options_.automation && !context_.test_profile) {
    logger()->warn("--automation is honoured only in the test profile; ignored");
  }

  if (!make_web_context()) return false;
  make_content_manager();
  make_view();
  make_toplevel();
  webkit_web_view_load_uri(view_, std::string(kEntryUrl).c_str());
  logger()->info("window opened ({} profile{})", context_.profile_name, automation_ ? ", automation allowed" : "");
  logger()->flush();
  return true;
}

// The web context: web-view data and cache inside the profile, the app
// scheme, and automation when allowed.
bool GtkShell::make_web_context() {
  auto data_dir = paths_.data_dir();
  auto cache_dir = paths_.cache_dir();
  if (!data_dir || !cache_dir) {
    std::fprintf(stderr, "error while building %s: %s\n", context_.product_name.c_str(),
                 to_string(!data_dir ? data_dir.error() : cache_dir.error()).c_str());
    return false;
  }
  const std::string web_data = (*data_dir / "webview").string();
  const std::string web_cache = (*cache_dir / "webview").string();
  // The context takes its own reference to the manager, so this one can end with the function.
  GRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr));
  web_context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  // Keeps WebKit's caching to the least; the page's own files are served from the asset table by
  // on_uri_scheme().
  webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), &GtkShell::on_uri_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // A custom scheme starts without these rights. Marked as secure, it is not treated as insecure
  // content; marked as CORS-enabled, it can take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
  }
  return true;
}

// The bridge: a user script for the app origin and the "ipc" handler.
void GtkShell::make_content_manager() {
  content_manager_.reset(webkit_user_content_manager_new());
  // The pattern covers the paths of the app's origin. With the top-frame setting below, the script
  // and the keys in it are not injected into subframes or pages of other origins.
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = bridge_script(invoke_key_, delivery_key_);
  // Injection at document start puts the bridge in place before the page's own scripts run and
  // make their first call.
  const UserScriptRef script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  webkit_user_content_manager_add_script(content_manager_.get(), script.get());
  // Connected before the handler is registered, so that a message cannot arrive without a
  // receiver. The part after "::" must equal the name registered below.
  g_signal_connect(content_manager_.get(), "script-message-with-reply-received::ipc",
                   G_CALLBACK(&GtkShell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), "ipc", nullptr);
}

void GtkShell::make_view() {
  const GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // The page's console output goes to stdout unless the profile is named "production".
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), context_.profile_name != "production");

  // The context, the content manager and the automation flag can be given only at construction, so
  // they cannot be set on a finished view. The new view has a floating reference until
  // make_toplevel() adds it to the window, which then owns it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                       content_manager_.get(), "settings", settings.get(),
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), this);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // never a second window
                   }),
                   nullptr);
}

void GtkShell::make_toplevel() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, context_.window_title.c_str());
  gtk_window_set_default_size(window, 1200, 800);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  {
    // The icon is optional: when it cannot be decoded, a warning is logged and the window opens
    // without it. The pixbuf belongs to the loader, and the window takes its own reference before
    // the loader is released.
    const auto png = window_icon_png();
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GErrorOut error;
    if (loader && gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out()) &&
        gdk_pixbuf_loader_close(loader.get(), error.out())) {
      gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader.get()));
    } else {
      logger()->warn("failed to load the default window icon: {}", error.message("no loader"));
    }
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
  gtk_widget_show_all(window_);
  // Gives the page the keyboard at once, without a first click.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// Runs the whole life of the window: services, window, signals, setup hook, loop, shutdown. It
// returns 101 when the display, the window or the setup hook fails, 1 when a restart fails, and
// otherwise the requested exit code, which is 0 when the user just closes the window.
int GtkShell::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "error while building %s: cannot open the display. Start it from a desktop session, or under a "
                 "virtual display (xvfb-run -a rizuzavov).\n",
                 context_.product_name.c_str());
    return 101;
  }
  install_services();
  if (!build_window()) return 101;
  g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
  g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);

  // Runs when the window exists but the loop has not started, so work posted by the hook waits
  // until gtk_main().
  if (hooks_.setup) {
    if (auto ok = hooks_.setup(*this); !ok) {
      const std::string text = to_string(ok.error());
      logger()->error("setup failed: {}", text);
      std::fprintf(stderr, "error while running %s: setup failed: %s\n", context_.product_name.c_str(), text.c_str());
      return 101;
    }
  }
  gtk_main();
  // No loop is left to send pending display requests, so they are flushed by hand. Otherwise the
  // closed window could stay on screen while the exit hook runs.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);  // the window goes now
  exit_worker_.stop();

  // Nothing drains the queue from here on. Closing it frees what is pending and turns later posts
  // into no-ops.
  queue_->close();
  if (restart_) {
    logger()->info("restarting");
    log::get("zedevared_uzo")->flush();
    // execv() wants a null-terminated array of char pointers. They point into the strings of
    // options_.argv, which must stay unchanged until the call.
    std::vector<char*> argv;
    for (auto& a : options_.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new image must not inherit this one's connections (the display,
    // the web processes' sockets, log files): the display server would keep
    // the old window alive for a descriptor nobody reads.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // After an update, the new program of the program folder: the running
    // image's own file is gone with the old folder.
    const auto updated = updater_ ? updater_->restart_program() : std::nullopt;
    ::execv(updated ? updated->c_str() : "/proc/self/exe", argv.data());
    // Reached only when execv() has failed, because a successful call does not return.
    std::fprintf(stderr, "%s: restart failed: %s\n", context_.product_name.c_str(), std::strerror(errno));
    return 1;
  }
  return exit_code_;
}

}  // namespace

// Blocks until the window has closed and the exit hook is done. After a restart request it returns
// only if the new program could not be started.
int run_gtk(Context context, Hooks hooks, const LaunchOptions& options) {
  // The shell lives for the rest of the process: late work from detached
  // workers may still reach its queue, which is closed when the loop ends.
  auto* shell = new GtkShell(std::move(context), std::move(hooks), options);
  return shell->run();
}

}  // namespace zedevared_uzo::shell
