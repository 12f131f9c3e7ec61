// GTK 3 / WebKitGTK / Ayatana indicator implementation of desktop.h.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>
#include <system_error>

#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace vesk::platform {

namespace {

// Takes ownership: the message is copied before the GError is freed, and the caller must not use
// the error afterwards. A null error gives a general text, so the result can be appended anywhere.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- event loop

struct EventLoop::Impl {
  Handler handler;
  guint timer = 0;
  guint idle = 0;
  std::deque<LoopEvent> queued;
};

EventLoop::~EventLoop() {
  if (impl_->timer != 0) g_source_remove(impl_->timer);
  if (impl_->idle != 0) g_source_remove(impl_->idle);
}

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) {
    return std::unexpected("the event loop must be created on the main thread");
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) return std::unexpected("cannot open the display");
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->impl_ = std::make_unique<Impl>();
  return loop;
}

void EventLoop::dispatch(EventLoop& loop, const LoopEvent& event) {
  Impl& impl = *loop.impl_;
  if (!impl.handler) return;
  ControlFlow flow;
  impl.handler(event, loop, flow);
  if (auto code = flow.exit_code()) {
    // The handler's state (windows included) goes before the process ends.
    impl.handler = nullptr;
    exit_process(*code);
  }
  if (impl.timer != 0) {
    g_source_remove(impl.timer);
    impl.timer = 0;
  }
  if (auto when = flow.wake_at()) {
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*when - std::chrono::steady_clock::now());
    auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
    impl.timer = g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<EventLoop*>(data);
          self->impl_->timer = 0;
          dispatch(*self, LoopEvent{LoopEventKind::kWakeUp, 0});
          return G_SOURCE_REMOVE;
        },
        &loop);
  }
}

void EventLoop::post(LoopEvent event) {
  impl_->queued.push_back(event);
  if (impl_->idle != 0) return;
  impl_->idle = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* self = static_cast<EventLoop*>(data);
        self->impl_->idle = 0;
        std::deque<LoopEvent> events;
        events.swap(self->impl_->queued);
        for (const auto& e : events) dispatch(*self, e);
        return G_SOURCE_REMOVE;
      },
      this);
}

void EventLoop::run(Handler handler) {
  impl_->handler = std::move(handler);
  post(LoopEvent{LoopEventKind::kStarted, 0});
  for (;;) gtk_main();
}

// ---------------------------------------------------------------- web view

struct WebContext::Impl {
  WebKitWebContext* context = nullptr;
  ~Impl() {
    if (context != nullptr) g_object_unref(context);
  }
};

WebContext::~WebContext() = default;

namespace {

// The download rule of the window that started a download, kept by the
// download itself: it may outlive the window.
struct DownloadRule {
  std::function<std::filesystem::path(const std::string&, const std::filesystem::path&)> destination;
};

// The special folder is null when the user has none configured, and a path must not be built from
// null; the home folder then takes its place.
std::filesystem::path download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(g_get_home_dir());
}

// Only the last part of the server's name is used, so a name cannot point
// outside the folder.
std::string file_name_from_suggestion(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  // "a/../report.pdf" becomes "report.pdf", while "files/" becomes empty and then gets the
  // fallback name below.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // "." and ".." hold no slash and survive the cut, but joined to the folder they would name a
  // directory instead of a file.
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* rule = static_cast<DownloadRule*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::filesystem::path proposed = download_folder() / file_name_from_suggestion(suggested);
  std::filesystem::path destination = rule->destination(uri != nullptr ? uri : "", proposed);
  gchar* dest_uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  if (dest_uri == nullptr) return FALSE;
  webkit_download_set_destination(download, dest_uri);
  g_free(dest_uri);
  return TRUE;
}

// Leads from a web view back to its GtkWebWindow. The destructor clears it, so a late download
// finds null and not a freed window.
constexpr const char* kWindowKey = "vesk-web-window";
constexpr const char* kDownloadKey = "vesk-download-rule";

}  // namespace

class GtkWebWindow;

namespace {

// Declared ahead because context_new connects it, while its body needs the complete GtkWebWindow.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

}  // namespace

std::expected<std::unique_ptr<WebContext>, std::string> WebContext::create(const std::filesystem::path& folder) {
  // The web view's own files (cookies, storage) are kept whatever mode it
  // gives them: the folders are its user's alone.
  if (auto made = create_private_directories(folder / "cache"); !made) {
    return std::unexpected("cannot create " + folder.string() + ": " + made.error().message());
  }
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folder.c_str(),
                   "base-cache-directory", (folder / "cache").c_str(), nullptr));
  if (manager == nullptr) return std::unexpected("cannot create the web view's data manager");
  // Cookies stay in memory unless the manager is given a file.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (folder / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (context == nullptr) return std::unexpected("cannot create the web view context");
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  std::unique_ptr<WebContext> result(new WebContext());
  result->impl_ = std::make_unique<Impl>();
  result->impl_->context = context;
  return result;
}

class GtkWebWindow final : public WebWindow {
 public:
  GtkWebWindow(EventLoop& loop, WebViewHandlers handlers)
      : loop_(loop), handlers_(std::move(handlers)), id_(loop.next_window_id()) {}

  ~GtkWebWindow() override {
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
      gtk_widget_destroy(view_);
    }
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  void present() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  std::uint64_t id() const override { return id_; }

  std::expected<void, std::string> build(WebContext& context, const WebWindowOptions& options) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) return std::unexpected("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.impl().context, nullptr));
    if (view_ == nullptr) return std::unexpected("cannot create the web view");
    // Every window.open reaches the "create" handler, where it is refused,
    // instead of some being dropped silently by the popup blocker.
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), options.start_address.c_str());
    gtk_widget_show_all(window_);
    return {};
  }

  const WebViewHandlers& handlers() const { return handlers_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    self->loop_.post(LoopEvent{LoopEventKind::kCloseRequested, self->id_});
    return TRUE;  // the window stays until its owner destroys it
  }

  // The toolkit asks about the navigations of every frame and cannot tell
  // the main frame's apart before their answer arrives, while the rule is
  // meant for the page itself: frames of other sites load inside it as in
  // any browser. So a web address is judged before it starts only when a
  // link or form was used; other web navigations (scripts, frames,
  // redirects) are judged at the main frame's answer, or at its transport
  // failure. Every other address (mailto:, about:, data:, capitalised
  // schemes) is judged before it starts.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) return FALSE;
      std::string uri = uri_of(webkit_response_policy_decision_get_request(response));
      if (self->handlers_.navigation && !self->handlers_.navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // attachments become downloads
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = request_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (self->handlers_.new_window) self->handlers_.new_window(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto kind = webkit_navigation_action_get_navigation_type(action);
    if (is_web_address(uri) && kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) {
      return FALSE;
    }
    if (self->handlers_.navigation && !self->handlers_.navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A main-frame web address that could not be reached: when the rule
  // sends it outside, the page stays instead of an error page.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (error == nullptr || failing_uri == nullptr || error->domain == WEBKIT_POLICY_ERROR ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      return FALSE;
    }
    std::string uri = failing_uri;
    if (!is_web_address(uri) || !self->handlers_.navigation || self->handlers_.navigation(uri)) return FALSE;
    return TRUE;
  }

  static bool is_web_address(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
  }

  // The request and its address can each be null, and a std::string must not be built from null.
  static std::string uri_of(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
  }

  // window.open comes here without a policy decision.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->handlers_.new_window) self->handlers_.new_window(request_uri(action));
    return nullptr;
  }

  static std::string request_uri(WebKitNavigationAction* action) {
    return uri_of(action != nullptr ? webkit_navigation_action_get_request(action) : nullptr);
  }

  EventLoop& loop_;
  WebViewHandlers handlers_;
  std::uint64_t id_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

namespace {

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return;
  auto* window = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  if (window == nullptr || !window->handlers().download) return;
  auto* rule = new DownloadRule{window->handlers().download};
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, rule,
                         [](gpointer p) { delete static_cast<DownloadRule*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), rule);
}

}  // namespace

std::expected<std::unique_ptr<WebWindow>, std::string> create_web_window(EventLoop& target, WebContext& context,
                                                                         const WebWindowOptions& options,
                                                                         WebViewHandlers handlers) {
  auto window = std::make_unique<GtkWebWindow>(target, std::move(handlers));
  if (auto built = window->build(context, options); !built) return std::unexpected(built.error());
  return window;
}

// ---------------------------------------------------------------- tray icon

namespace {

struct MenuHook {
  std::string id;
  std::shared_ptr<MenuEventChannel> events;
};

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  // Over D-Bus a click on a disabled entry still arrives here.
  if (gtk_widget_get_sensitive(GTK_WIDGET(item)) == FALSE) return;
  auto* hook = static_cast<MenuHook*>(data);
  hook->events->send(hook->id);
}

// A folder only this user can read: the runtime folder (gone at log-out)
// or else the cache folder.
std::filesystem::path icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base =
      runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime) : std::filesystem::path(g_get_user_cache_dir());
  return base / "lumivane-vesk";
}

// Both the PNG's file name without its ending and the icon name given to the indicator; the two
// must match for the icon to be found.
constexpr const char* kIconName = "lumivane-vesk-tray";

std::expected<std::filesystem::path, std::string> write_icon(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::unexpected("the icon's size and pixel data disagree");
  }
  const std::filesystem::path folder = icon_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  ::chmod(folder.c_str(), 0700);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return std::unexpected("cannot make the icon");
  const std::filesystem::path file = folder / (std::string(kIconName) + ".png");
  const std::filesystem::path temp = folder / (std::string(kIconName) + ".png.tmp");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) return std::unexpected("cannot write " + temp.string() + ": " + take_error(error));
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot write " + file.string() + ": " + ec.message());
  return folder;
}

}  // namespace

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<MenuHook>> hooks;
  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, TrayIcon::Error> TrayIcon::create(const std::string& id,
                                                                           const std::string& tooltip,
                                                                           const RgbaImage& image,
                                                                           std::span<const MenuEntry> menu,
                                                                           std::shared_ptr<MenuEventChannel> events) {
  std::set<std::string> ids;
  for (const auto& entry : menu) {
    if (entry.separator) continue;
    if (entry.id.empty() || !ids.insert(entry.id).second) {
      return std::unexpected(Error{Failure::kMenu, "menu entry id missing or repeated: " + entry.id});
    }
  }
  auto folder = write_icon(image);
  if (!folder) return std::unexpected(Error{Failure::kImage, folder.error()});

  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.menu = gtk_menu_new();
  g_object_ref_sink(impl.menu);
  for (const auto& entry : menu) {
    GtkWidget* item =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      impl.hooks.push_back(std::make_unique<MenuHook>(MenuHook{entry.id, events}));
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), impl.hooks.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), item);
  }
  gtk_widget_show_all(impl.menu);

  impl.indicator = app_indicator_new_with_path(id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               folder->c_str());
  if (impl.indicator == nullptr) return std::unexpected(Error{Failure::kIcon, "the indicator was not created"});
  app_indicator_set_title(impl.indicator, tooltip.c_str());
  app_indicator_set_icon_full(impl.indicator, kIconName, tooltip.c_str());
  app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
  app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace vesk::platform
