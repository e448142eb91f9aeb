/*
 * Opens the application's GTK window, with one WebKit view that shows the page from the program's
 * built-in resources. A call from the page arrives as a script message on the GTK thread, runs on
 * a worker pool and goes back to the GTK thread for its reply; events travel the other way, as
 * scripts evaluated in the page. File dialogs block the calling worker until the user answers on
 * the GTK thread. `run` keeps the order at the end: the window closes first, which releases
 * waiting dialogs, then the App shuts down, and the worker pools go last.
 */
#include "window/gtk/shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macros that clash with the names of this program.
#undef Status
#undef None
#undef Bool
#undef Success

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>

#include "app/bind.h"
#include "desktop/desktop.h"
#include "window/page.h"
#include "window/pool.h"

namespace tazu::window::gtk {
namespace {

constexpr const char* kTitle = "Tazu Remote";
constexpr int kWidth = 1280, kHeight = 820;
constexpr int kMinWidth = 960, kMinHeight = 600;
// A call that waits for a file dialog holds its thread until the user answers, so this also bounds
// how many other calls can still run meanwhile.
constexpr size_t kCallThreads = 8;

// Calls whose effects must reach the other computer in the order the page
// made them (keys typed, chat lines): they run one after another on a
// thread of their own, never side by side on the pool.
bool keepsOrder(std::string_view method) { return method == "Input" || method == "Chat"; }
// The page posts its calls to the message handler of this name; the signal detail and the
// registration in `open` must both use it.
constexpr const char* kHandler = "tazu";

// Defined before any script of the page runs: events wait in `q` until the
// page sets `on`.
constexpr const char* kEventsScript =
    "window.__tazu = {q: [], on: null, emit(n, p) { if (this.on) this.on(n, p); "
    "else this.q.push([n, p]); }};";

// Text for JavaScript or JSON: invalid UTF-8 from elsewhere becomes U+FFFD
// instead of throwing.
std::string encode(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `f` on the GTK thread (at once when called there).
void onGtk(std::function<void()> f) {
  // The function is moved to the heap because a queued job outlives this call; the last lambda
  // deletes it once the source is done.
  auto* job = new std::function<void()>(std::move(f));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A display drawn without a GPU (Xvfb, or no render node at all): WebKit's
// compositing then only costs memory.
bool softwareOnly() {
  bool renderNode = false;
  // With an error code the iterator does not throw: a missing /dev/dri gives an empty loop, so no
  // render node is found and the answer is true.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().starts_with("renderD")) renderNode = true;
  if (!renderNode) return true;
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d)) {
    int op = 0, ev = 0, err = 0;
    Display* x = gdk_x11_display_get_xdisplay(d);
    // Either extension is enough to count as accelerated. A machine with a GPU still answers true
    // here when its X server, such as Xvfb, offers neither.
    if (!XQueryExtension(x, "DRI3", &op, &ev, &err) && !XQueryExtension(x, "DRI2", &op, &ev, &err))
      return true;
  }
  return false;
}

// The window as the App sees it. GTK and WebKit objects belong to the GTK thread, so the methods
// for other threads reach them through `onGtk`; what the threads share directly is `closed_`, and
// `asked_` under `mu_`.
class Shell final : public app::Window {
 public:
  Shell(app::App& app, const ShellOptions& o)
      : app_(app), options_(o), pool_(std::make_unique<Pool>(kCallThreads)), ordered_(std::make_unique<Pool>(1)) {}

  // ---- app::Window, from any thread ----

  void Emit(std::string_view name, const Json& payload) override {
    if (closed_) return;
    // Name and payload are both written as JSON, so quotes in them cannot end the script early:
    // "notice" with a text "a" becomes emit("notice", {"text":"a"}). The leading test makes the
    // script do nothing in a document without the events object.
    std::string script = "window.__tazu && window.__tazu.emit(" + encode(Json(std::string(name))) +
                         ", " + encode(payload) + ");";
    // `view_` is tested inside the job, since `close` may have cleared it between the post and the
    // run.
    onGtk([this, script = std::move(script)] {
      if (!view_) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
  }

  // An empty list means the user cancelled or the window is closing; it is not an error.
  Result<std::vector<std::string>> OpenFiles(std::string_view title) override {
    auto r = dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), "");
    if (!r) return fail(r.error());
    return *r;
  }

  // Returns the one chosen path, or an empty string when the dialog was cancelled. `name` is the
  // file name proposed at first.
  Result<std::string> SaveFile(std::string_view title, std::string_view name) override {
    auto r = dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::string(title), std::string(name));
    if (!r) return fail(r.error());
    return r->empty() ? std::string() : r->front();
  }

  // ---- the GTK thread ----

  tazu::Status open() {
    context_ = webkit_web_context_new();
    // The relay listens from the application's start on: its address is
    // known before the page's first file is asked for.
    policy_ = contentPolicy(app_.media().addr());
    // Has to be in place before the page is loaded at the end of `open`, because the page's first
    // file is already asked for through `serve`.
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &Shell::serve,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    std::vector<const char*> langs;
    for (const std::string& l : options_.languages) langs.push_back(l.c_str());
    // WebKit reads the list up to a null pointer. The other entries point into `options_`, which
    // stays unchanged while the Shell lives.
    langs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, langs.data());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&Shell::automationStarted), this);
    }

    content_ = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        kEventsScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message can come in without a
    // receiver.
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(&Shell::message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    g_object_set(settings, "javascript-can-access-clipboard", TRUE, "enable-developer-extras",
                 FALSE, nullptr);
    if (softwareOnly())
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Lets the page start sound and video without waiting for a click in it.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    // Built with g_object_new because the context, the content manager, the policies and the
    // automation flag can only be set at construction.
    view_ = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
        "settings", settings, "website-policies", policies, "is-controlled-by-automation",
        options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    // Kept while the window lives, also once the window lets it go.
    g_object_ref_sink(view_);
    const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
    webkit_web_view_set_background_color(view_, &white);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::decide), this);
    // Returning TRUE tells WebKit that the menu is handled, so none opens. An automated window
    // keeps WebKit's behaviour.
    if (!options_.automation)
      g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*,
                                                              GdkEvent*, WebKitHitTestResult*,
                                                              gpointer) -> gboolean { return TRUE; }),
                       nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    GdkGeometry min{};
    min.min_width = kMinWidth;
    min.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #ffffff; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);

    // The main loop watches the lock's descriptor and calls `notice` whenever it becomes readable.
    if (options_.lock)
      g_unix_fd_add(options_.lock->fd(), G_IO_IN, &Shell::notice, this);

    // Loaded last, when the scheme, the events script, the message handler and the navigation
    // check are all in place.
    webkit_web_view_load_uri(view_, std::string(kPageURL).c_str());
    gtk_widget_show_all(window_);
    return ok();
  }

  // After the main loop: nothing reaches GTK from now on; waiting dialogs
  // end as cancelled.
  void close() {
    // Set before the waiting dialogs are released, so that a call asking for a new one from now on
    // gets an empty answer at once.
    closed_ = true;
    std::set<std::shared_ptr<Asked>> left;
    {
      std::lock_guard g(mu_);
      // Taken out under the lock but finished outside it: each woken thread needs `mu_` next, to
      // erase its own entry in `dialog`.
      left.swap(asked_);
    }
    for (const auto& a : left) a->finish({});
    if (view_) {
      g_object_unref(view_);
      view_ = nullptr;
    }
    if (content_) g_object_unref(content_);
    if (context_) g_object_unref(context_);
    content_ = nullptr;
    context_ = nullptr;
  }

  // Ends the calls still running before the App they call goes away.
  void drain() {
    // Done here and not left to the destructor, since the App is handed a shared pointer to the
    // Shell and can make it live longer than `run`.
    ordered_.reset();
    pool_.reset();
  }

 private:
  // One file dialog that a page call waits for.
  struct Asked {
    std::promise<Result<std::vector<std::string>>> answer;
    // Both the user's response and `close` may finish the same dialog. A promise throws when set
    // twice, so the first answer wins and a later one is dropped.
    std::once_flag once;
    void finish(Result<std::vector<std::string>> r) {
      std::call_once(once, [&] { answer.set_value(std::move(r)); });
    }
  };

  // Shows a dialog on the GTK thread and blocks the calling thread until it is answered. It must
  // not be called on the GTK thread itself: the wait would stop the main loop that has to deliver
  // the response.
  Result<std::vector<std::string>> dialog(GtkFileChooserAction action, std::string title,
                                          std::string name) {
    if (closed_) return std::vector<std::string>{};
    auto asked = std::make_shared<Asked>();
    auto answer = asked->answer.get_future();
    {
      std::lock_guard g(mu_);
      asked_.insert(asked);
    }
    onGtk([this, asked, action, title = std::move(title), name = std::move(name)] {
      // Tested again because the window may have closed while this job was queued; the waiting
      // thread must get an answer on this path too.
      if (closed_ || !window_) return asked->finish(std::vector<std::string>{});
      const bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
      GtkFileChooserNative* d = gtk_file_chooser_native_new(
          title.c_str(), GTK_WINDOW(window_), action, save ? "_Save" : "_Open", "_Cancel");
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, name.c_str());
      } else {
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
      }
      // The dialog holds a share of its own in the answer, deleted together with the dialog.
      // `answered` can therefore still use it after the waiting thread has gone, as happens when
      // `close` answered first.
      auto* held = new std::shared_ptr<Asked>(asked);
      g_object_set_data_full(G_OBJECT(d), "tazu-asked", held,
                             [](gpointer p) { delete static_cast<std::shared_ptr<Asked>*>(p); });
      g_signal_connect(d, "response", G_CALLBACK(&Shell::answered), this);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    auto r = answer.get();
    std::lock_guard g(mu_);
    // Erasing does nothing when `close` has already emptied the set.
    asked_.erase(asked);
    return r;
  }

  // Anything but an accepting response leaves `paths` empty, which the callers take as cancelled.
  static void answered(GtkNativeDialog* d, gint response, gpointer) {
    auto* held = static_cast<std::shared_ptr<Asked>*>(g_object_get_data(G_OBJECT(d), "tazu-asked"));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
      for (GSList* f = files; f; f = f->next) {
        // A file without a local path, such as one on some remote locations, gives null and is
        // left out: of two files chosen, one of them such, one path is returned.
        if (char* p = g_file_get_path(G_FILE(f->data))) {
          paths.emplace_back(p);
          g_free(p);
        }
      }
      g_slist_free_full(files, g_object_unref);
    }
    if (held) (*held)->finish(std::move(paths));
    // Drops the reference from the dialog's creation. This also frees `held`, so it has to come
    // after the answer is given.
    g_object_unref(d);
  }

  // Answers one request of the page's scheme from the built-in resources. An address that
  // `pageFile` does not accept and a file missing from the resources both get a 404, with the same
  // headers as a found file.
  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> file = pageFile(uri ? uri : "");
    GBytes* bytes = nullptr;
    if (file) {
      const std::string name = std::string(app::kResourceRoot) + *file;
      bytes = g_resources_lookup_data(name.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    }
    const bool found = bytes != nullptr;
    // 9 is the length of the text; the bytes are a literal and are not copied.
    if (!found) bytes = g_bytes_new_static("not found", 9);
    // `file` may be read here because `bytes` is only looked up when it is set, so a found
    // resource implies a file name.
    const std::string type(found ? contentType(*file) : "text/plain; charset=utf-8");
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404,
                                          found ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Security-Policy",
                                static_cast<Shell*>(self)->policy_.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and response hold references of their own by now; these three release the ones
    // made in this function.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer self) {
    // TRUE below tells WebKit that the reply will be given, possibly later: `call` keeps it alive
    // until the worker is done.
    static_cast<Shell*>(self)->call(value, reply);
    return TRUE;
  }

  // Takes one page call through its stages: parsed here, run on a worker, answered on the GTK
  // thread. A message that does not parse is refused at once and never reaches a pool.
  void call(JSCValue* value, WebKitScriptMessageReply* reply) {
    char* text = jsc_value_to_json(value, 0);
    auto parsed = parseCall(text ? text : "");
    g_free(text);
    if (!parsed) {
      webkit_script_message_reply_return_error_message(reply, parsed.error().text().c_str());
      return;
    }
    // WebKit lends the context and the reply only for the duration of the signal. The references
    // taken here carry them through the worker, and the last job releases both.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // Two "Input" calls wait for each other on the single thread of `ordered_`, while a "Status"
    // made after them runs on `pool_` and may finish first.
    Pool& runner = keepsOrder(parsed->method) ? *ordered_ : *pool_;
    runner.post([this, js, reply, c = std::move(*parsed)] {
      Result<Json> r = app::call(app_, c.method, c.args);
      // The answer crosses threads as text, because the JavaScript value must be made on the GTK
      // thread, in the page's own context.
      std::string answer = r ? encode(*r) : r.error().text();
      const bool ok = r.has_value();
      onGtk([js, reply, ok, answer = std::move(answer)] {
        if (ok) {
          JSCValue* v = jsc_value_new_from_json(js, answer.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, answer.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
  }

  // Only the page's own addresses are shown in the window.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer self) {
    // Other decisions, such as those about a response, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request);
    const bool automation = static_cast<Shell*>(self)->options_.automation;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri.starts_with("tazu://app/") || (automation && uri == "about:blank"))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean notice(gint, GIOCondition, gpointer self) {
    auto* s = static_cast<Shell*>(self);
    // The window comes to the front only when `accept` reports true; the watch stays in place
    // either way, for the next notice.
    if (s->options_.lock && s->options_.lock->accept() && s->window_)
      gtk_window_present_with_time(GTK_WINDOW(s->window_), GDK_CURRENT_TIME);
    return G_SOURCE_CONTINUE;
  }

  static void automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tazu-remote");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                       // The driver gets the view that `open` built, not a new one, so automated
                       // tests work on the real window and page.
                       return static_cast<Shell*>(s)->view_;
                     }),
                     self);
  }

  app::App& app_;
  const ShellOptions options_;
  // Atomic because `Emit` and `dialog` read it on other threads while `close` writes it on the GTK
  // thread.
  std::atomic<bool> closed_{false};

  // GTK thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::string policy_;  // set before the scheme is registered

  std::mutex mu_;
  std::set<std::shared_ptr<Asked>> asked_;  // guarded by mu_

  std::unique_ptr<Pool> pool_;     // reset by drain, on the GTK thread
  std::unique_ptr<Pool> ordered_;  // the calls that keep their order; reset by drain
};

}  // namespace

// Runs the window from start to end and returns once all is shut down; `app` has to outlive this
// call, since the workers use it by reference.
tazu::Status run(app::App& app, const ShellOptions& options) {
  // The checking form returns false without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr))
    return fail(Error("Tazu Remote needs a graphical display to open its window."));
  // The one line that says which desktop this instance shows, and why.
  (void)desktop::LogChoice();
  auto shell = std::make_shared<Shell>(app, options);
  if (auto st = shell->open(); !st) return st;
  // An interrupt or a request to terminate closes the window like its
  // close button, so the sessions still end in order.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      // GLib calls this from the main loop and not inside the signal handler itself, so calling
      // GTK here is allowed.
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  std::stop_source stop;
  // Comes after `open`, so the App gets a shell whose view already exists for its events.
  app.startup(stop.get_token(), shell);
  gtk_main();
  // Has to come before the shutdown and the drain: a worker still waiting for a file dialog would
  // otherwise never get its answer, as the main loop has ended.
  shell->close();
  stop.request_stop();
  app.shutdown();
  shell->drain();
  return ok();
}

// Shows one error in a dialog that runs its own loop, so it needs neither a Shell nor gtk_main.
// Without a display it returns silently.
void showError(const std::string& sentence) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The sentence goes in through "%s", so that a percent sign in it is shown and not read as a
  // format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                        GTK_BUTTONS_CLOSE, "%s", sentence.c_str());
  gtk_window_set_title(GTK_WINDOW(d), kTitle);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(d));
  // The loop below handles what destroying the dialog leaves queued, so that it leaves the screen
  // even if no main loop follows.
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tazu::window::gtk
