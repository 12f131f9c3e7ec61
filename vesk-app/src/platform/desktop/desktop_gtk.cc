// The desktop module (desktop_module_abi.h): GTK 3, WebKitGTK and the
// Ayatana indicator behind a C entry table. Built as its own shared object,
// so only a process that starts the desktop mode maps these libraries; it
// uses nothing of the program but the table's layout.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/desktop/desktop_module_abi.h"

namespace {

void set_error(VeskDesktopError* error, std::string_view text) {
  if (error == nullptr) return;
  std::size_t n = std::min(text.size(), sizeof(error->text) - 1);
  std::memcpy(error->text, text.data(), n);
  error->text[n] = '\0';
}

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// ---------------------------------------------------------------- loop

int open_display(VeskDesktopError* error) {
  if (gtk_init_check(nullptr, nullptr) == TRUE) return 1;
  std::string text = "cannot open the display";
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') text += std::string(" ") + var + "=" + value;
  }
  set_error(error, text);
  return 0;
}

void run() { gtk_main(); }

struct Call {
  void (*fn)(void*);
  void* data;
};

gboolean call_once(gpointer p) {
  auto* call = static_cast<Call*>(p);
  call->fn(call->data);
  return G_SOURCE_REMOVE;
}

void free_call(gpointer p) { delete static_cast<Call*>(p); }

unsigned add_timeout(unsigned ms, void (*fn)(void*), void* data) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, call_once, new Call{fn, data}, free_call);
}

unsigned add_idle(void (*fn)(void*), void* data) {
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, call_once, new Call{fn, data}, free_call);
}

void remove_source(unsigned id) {
  if (id != 0) g_source_remove(id);
}

// ---------------------------------------------------------------- web view

// The rule of one download, kept by the download itself: it may outlive
// the window that started it.
struct DownloadRule {
  VeskDesktopWindowCallbacks callbacks;
  void* rule;
  ~DownloadRule() {
    if (callbacks.download_finished != nullptr) callbacks.download_finished(rule);
  }
};

std::filesystem::path download_folder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::path(g_get_home_dir());
}

// Only the last part of the server's name is used, so a name cannot point
// outside the folder.
std::string file_name_from_suggestion(const char* suggested) {
  std::string name = suggested != nullptr ? suggested : "";
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* rule = static_cast<DownloadRule*>(data);
  std::filesystem::path destination = download_folder() / file_name_from_suggestion(suggested);
  if (char* chosen = rule->callbacks.download_destination(rule->rule, destination.c_str())) {
    destination = chosen;
    std::free(chosen);
  }
  gchar* dest_uri = g_filename_to_uri(destination.c_str(), nullptr, nullptr);
  if (dest_uri == nullptr) return FALSE;
  webkit_download_set_destination(download, dest_uri);
  g_free(dest_uri);
  return TRUE;
}

constexpr const char* kWindowKey = "vesk-web-window";
constexpr const char* kDownloadKey = "vesk-download-rule";

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

void* context_new(const char* folder_text, VeskDesktopError* error) {
  // The program has made the folders, for its user alone.
  const std::filesystem::path folder = folder_text;
  std::error_code ec;
  std::filesystem::create_directories(folder / "cache", ec);
  if (ec) {
    set_error(error, "cannot create " + folder.string() + ": " + ec.message());
    return nullptr;
  }
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folder.c_str(),
                   "base-cache-directory", (folder / "cache").c_str(), nullptr));
  if (manager == nullptr) {
    set_error(error, "cannot create the web view's data manager");
    return nullptr;
  }
  // Cookies stay in memory unless the manager is given a file.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               (folder / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  if (context == nullptr) {
    set_error(error, "cannot create the web view context");
    return nullptr;
  }
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return context;
}

void context_free(void* context) {
  if (context != nullptr) g_object_unref(static_cast<WebKitWebContext*>(context));
}

class GtkWebWindow {
 public:
  explicit GtkWebWindow(const VeskDesktopWindowCallbacks& callbacks) : callbacks_(callbacks) {}

  ~GtkWebWindow() {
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
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  void present() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void minimise() { gtk_window_iconify(GTK_WINDOW(window_)); }

  bool build(WebKitWebContext* context, const char* title, int width, int height, const char* address,
             VeskDesktopError* error) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) {
      set_error(error, "cannot create the window");
      return false;
    }
    gtk_window_set_title(GTK_WINDOW(window_), title);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (view_ == nullptr) {
      set_error(error, "cannot create the web view");
      return false;
    }
    // Every window.open reaches the "create" handler, where it is refused,
    // instead of some being dropped silently by the popup blocker.
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), address);
    gtk_widget_show_all(window_);
    return true;
  }

  const VeskDesktopWindowCallbacks& callbacks() const { return callbacks_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    if (self->callbacks_.close_requested) self->callbacks_.close_requested(self->callbacks_.data);
    return TRUE;  // the window stays until its owner destroys it
  }

  bool allows(const std::string& uri) const {
    return callbacks_.navigation == nullptr || callbacks_.navigation(callbacks_.data, uri.c_str()) != 0;
  }

  void hand_out(const std::string& uri) const {
    if (callbacks_.new_window) callbacks_.new_window(callbacks_.data, uri.c_str());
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
      if (!self->allows(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;  // attachments become downloads
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = request_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      self->hand_out(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto kind = webkit_navigation_action_get_navigation_type(action);
    if (is_web_address(uri) && kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) {
      return FALSE;
    }
    if (!self->allows(uri)) {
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
    if (!is_web_address(uri) || self->allows(uri)) return FALSE;
    return TRUE;
  }

  static bool is_web_address(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
  }

  static std::string uri_of(WebKitURIRequest* request) {
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    return uri != nullptr ? uri : "";
  }

  // window.open comes here without a policy decision.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    static_cast<GtkWebWindow*>(data)->hand_out(request_uri(action));
    return nullptr;
  }

  static std::string request_uri(WebKitNavigationAction* action) {
    return uri_of(action != nullptr ? webkit_navigation_action_get_request(action) : nullptr);
  }

  VeskDesktopWindowCallbacks callbacks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (view == nullptr) return;
  auto* window = static_cast<GtkWebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
  if (window == nullptr) return;
  const VeskDesktopWindowCallbacks& callbacks = window->callbacks();
  if (callbacks.download_started == nullptr || callbacks.download_destination == nullptr) return;
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  void* own = callbacks.download_started(callbacks.data, uri != nullptr ? uri : "");
  if (own == nullptr) return;
  auto* rule = new DownloadRule{callbacks, own};
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, rule,
                         [](gpointer p) { delete static_cast<DownloadRule*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), rule);
}

void* window_new(void* context, const char* title, int width, int height, const char* address,
                 const VeskDesktopWindowCallbacks* callbacks, VeskDesktopError* error) {
  auto window = std::make_unique<GtkWebWindow>(*callbacks);
  if (!window->build(static_cast<WebKitWebContext*>(context), title, width, height, address, error)) return nullptr;
  return window.release();
}

void window_present(void* window) { static_cast<GtkWebWindow*>(window)->present(); }
void window_minimise(void* window) { static_cast<GtkWebWindow*>(window)->minimise(); }
void window_free(void* window) { delete static_cast<GtkWebWindow*>(window); }

// ---------------------------------------------------------------- tray icon

struct MenuHook {
  std::string id;
  void (*activate)(void*, const char*);
  void* data;
};

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  // Over D-Bus a click on a disabled entry still arrives here.
  if (gtk_widget_get_sensitive(GTK_WIDGET(item)) == FALSE) return;
  auto* hook = static_cast<MenuHook*>(data);
  hook->activate(hook->data, hook->id.c_str());
}

// A folder only this user can read: the runtime folder (gone at log-out)
// or else the cache folder.
std::filesystem::path icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base = runtime != nullptr && runtime[0] == '/' ? std::filesystem::path(runtime)
                                                                       : std::filesystem::path(g_get_user_cache_dir());
  return base / "lumivane-vesk";
}

constexpr const char* kIconName = "lumivane-vesk-tray";

// The indicator takes no pixel data, only an icon name and a folder.
bool write_icon(const std::uint8_t* pixels, int width, int height, std::filesystem::path& folder,
                VeskDesktopError* error) {
  folder = icon_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    set_error(error, "cannot create " + folder.string() + ": " + ec.message());
    return false;
  }
  ::chmod(folder.c_str(), 0700);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                                               nullptr, nullptr);
  if (pixbuf == nullptr) {
    set_error(error, "cannot make the icon");
    return false;
  }
  const std::filesystem::path file = folder / (std::string(kIconName) + ".png");
  const std::filesystem::path temp = folder / (std::string(kIconName) + ".png.tmp");
  GError* gerror = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &gerror, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    set_error(error, "cannot write " + temp.string() + ": " + take_error(gerror));
    return false;
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    set_error(error, "cannot write " + file.string() + ": " + ec.message());
    return false;
  }
  return true;
}

struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::unique_ptr<MenuHook>> hooks;
  ~Tray() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

int tray_new(const char* id, const char* tooltip, const std::uint8_t* pixels, int width, int height,
             const VeskDesktopMenuItem* items, std::size_t count, void (*activate)(void*, const char*), void* data,
             void** result, VeskDesktopError* error) {
  std::filesystem::path folder;
  if (!write_icon(pixels, width, height, folder, error)) return VESK_DESKTOP_TRAY_IMAGE;

  auto tray = std::make_unique<Tray>();
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (std::size_t i = 0; i < count; ++i) {
    const VeskDesktopMenuItem& entry = items[i];
    bool separator = entry.id == nullptr;
    GtkWidget* item = separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label);
    if (!separator) {
      gtk_widget_set_sensitive(item, entry.enabled != 0 ? TRUE : FALSE);
      tray->hooks.push_back(std::make_unique<MenuHook>(MenuHook{entry.id, activate, data}));
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate), tray->hooks.back().get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
  }
  gtk_widget_show_all(tray->menu);

  tray->indicator =
      app_indicator_new_with_path(id, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (tray->indicator == nullptr) {
    set_error(error, "the indicator was not created");
    return VESK_DESKTOP_TRAY_ICON;
  }
  app_indicator_set_title(tray->indicator, tooltip);
  app_indicator_set_icon_full(tray->indicator, kIconName, tooltip);
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  *result = tray.release();
  return VESK_DESKTOP_TRAY_OK;
}

void tray_free(void* tray) { delete static_cast<Tray*>(tray); }

// The indicator registers with a StatusNotifierWatcher; without one it
// falls back to an X11 system tray (XEmbed). Either shows the icon only
// when a host is there.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (owner != nullptr) {
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    present = has_owner == TRUE;
  }
  if (present) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        present = g_variant_get_boolean(value) == TRUE;
      }
      if (value != nullptr) g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

int tray_host_present() { return status_notifier_host_present() || x11_system_tray_present() ? 1 : 0; }

constexpr VeskDesktopApi kApi = {
    VESK_DESKTOP_ABI_VERSION,
    open_display,
    run,
    add_timeout,
    add_idle,
    remove_source,
    context_new,
    context_free,
    window_new,
    window_present,
    window_minimise,
    window_free,
    tray_new,
    tray_free,
    tray_host_present,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VeskDesktopApi* vesk_desktop_entry() { return &kApi; }
