// The entry table of the desktop module, "lumivane-vesk-desktop.so": the
// toolkit half of desktop.h (GTK 3, WebKitGTK, the Ayatana indicator) in a
// shared object that the program opens only when the desktop mode starts, so
// a headless process maps none of the toolkit's libraries.
//
//   const VeskDesktopApi* api = vesk_desktop_entry();   // dlsym(VESK_DESKTOP_ENTRY)
//   if (api->abi_version != VESK_DESKTOP_ABI_VERSION) { /* refuse */ }
//
// Plain C, so the two sides share nothing but this layout. Strings are
// UTF-8 and NUL-terminated; a string handed in is only read during the call.
// Failures fill a VeskDesktopError. desktop_module.cc is the program's side;
// desktop_gtk.cc is the module. Every entry belongs to the thread that opened
// the display.
#ifndef VESK_PLATFORM_DESKTOP_DESKTOP_MODULE_ABI_H_
#define VESK_PLATFORM_DESKTOP_DESKTOP_MODULE_ABI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever the layout below changes: a module of another version is
// refused rather than called.
#define VESK_DESKTOP_ABI_VERSION 1u
#define VESK_DESKTOP_ENTRY "vesk_desktop_entry"

typedef struct VeskDesktopError {
  char text[512];
} VeskDesktopError;

// The web view's questions, called on the loop's thread with `data`.
typedef struct VeskDesktopWindowCallbacks {
  void* data;
  // 1 lets the main frame go to `address`, 0 cancels it.
  int (*navigation)(void* data, const char* address);
  // A page asked for a new window on `address`; it is refused regardless.
  void (*new_window)(void* data, const char* address);
  // A download from `address` started: its own rule, kept by the download
  // (which may outlive the window) and released by download_finished, or
  // NULL to leave the place to the toolkit.
  void* (*download_started)(void* data, const char* address);
  // Where the download goes, given the proposed path: a malloc'ed path that
  // the module frees, or NULL for the proposed one.
  char* (*download_destination)(void* rule, const char* proposed);
  void (*download_finished)(void* rule);
  // The user asked to close the window; it stays until window_free.
  void (*close_requested)(void* data);
} VeskDesktopWindowCallbacks;

typedef struct VeskDesktopMenuItem {
  const char* id;  // NULL for a separator
  const char* label;
  int enabled;
} VeskDesktopMenuItem;

enum {
  VESK_DESKTOP_TRAY_OK = 0,
  VESK_DESKTOP_TRAY_IMAGE = 1,  // the icon file cannot be made
  VESK_DESKTOP_TRAY_ICON = 2,   // the indicator refused the icon
};

typedef struct VeskDesktopApi {
  uint32_t abi_version;

  // Connects to the display: 1, or 0 with the reason.
  int (*open_display)(VeskDesktopError* error);
  // Runs the toolkit's loop; returns only if the loop was quit.
  void (*run)(void);
  // Sources of the loop: `fn(data)` once after `ms` milliseconds, or once
  // when the loop is idle. The id is never 0; remove_source cancels a
  // source that has not fired.
  unsigned (*add_timeout)(unsigned ms, void (*fn)(void* data), void* data);
  unsigned (*add_idle)(void (*fn)(void* data), void* data);
  void (*remove_source)(unsigned id);

  // The web view's persistent data in `folder` (made when missing).
  void* (*context_new)(const char* folder, VeskDesktopError* error);
  void (*context_free)(void* context);

  // A shown top-level window with one web view on `address`. The callbacks
  // are kept (with their data) until window_free.
  void* (*window_new)(void* context, const char* title, int width, int height, const char* address,
                      const VeskDesktopWindowCallbacks* callbacks, VeskDesktopError* error);
  void (*window_present)(void* window);
  void (*window_minimise)(void* window);
  void (*window_free)(void* window);

  // The notification-area icon `id` with `count` menu items; the icon is
  // `width` x `height` RGBA pixels (rows top to bottom). A click on an
  // enabled item calls `activate(data, item id)`. Returns a
  // VESK_DESKTOP_TRAY_* code; on OK `*tray` holds the icon.
  int (*tray_new)(const char* id, const char* tooltip, const uint8_t* pixels, int width, int height,
                  const VeskDesktopMenuItem* items, size_t count, void (*activate)(void* data, const char* item_id),
                  void* data, void** tray, VeskDesktopError* error);
  void (*tray_free)(void* tray);
  // 1 when something on the desktop shows tray icons now: a
  // StatusNotifierWatcher with a registered host on the session bus, or an
  // X11 system tray.
  int (*tray_host_present)(void);
} VeskDesktopApi;

typedef const VeskDesktopApi* (*VeskDesktopEntryFn)(void);

#ifdef __cplusplus
}
#endif

#endif  // VESK_PLATFORM_DESKTOP_DESKTOP_MODULE_ABI_H_
