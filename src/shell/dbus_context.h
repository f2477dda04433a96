#pragma once

#include <glib.h>

#include <string>

// The GLib main context that carries the program's D-Bus work over GDBus whose callbacks touch Qt
// objects: the tray item and its dbusmenu menu, and any later client with such callbacks.
//
// It is GLib's global default context, dispatched on Qt's main thread: by Qt itself when Qt's
// event loop runs on GLib, otherwise by dispatch_dbus_context_in_qt_loop() (QT_NO_GLIB=1). So
// every callback attached to it (the replies to asynchronous calls made from the main thread,
// g_idle_add, and g_main_context_invoke() on it from any thread) runs on the main thread, where
// it may touch Qt objects; no thread of its own is needed. libdbusmenu-glib schedules its work on
// the global default context, which is why no other context will do.

namespace tolvin {

// The message of a GLib error, which it frees; "unknown error" for none.
std::string glib_error_text(GError* error);

// The context; from any thread.
GMainContext* dbus_main_context();

// On the main thread, once the QApplication exists: when Qt's event dispatcher does not run GLib's
// default context, Qt's event loop dispatches it from then on (watching its descriptors and its
// next timeout, no polling). Calls after the first change nothing.
void dispatch_dbus_context_in_qt_loop();

}  // namespace tolvin
