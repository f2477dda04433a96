#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

// The tray icon as a StatusNotifierItem on the session bus, with its menu served as a
// com.canonical.dbusmenu menu, so that the panel draws the menu itself where the panel is. Built on
// GDBus and libdbusmenu-glib; everything runs on the D-Bus context of shell/dbus_context.h, which
// Qt's main thread dispatches, so the callbacks below run on the main thread.
namespace tolvin {

// One entry of the menu the item serves; an empty id is a separator.
struct StatusNotifierMenuEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct StatusNotifierOptions {
  std::string id;
  std::string title;
  // 4 bytes per pixel (red, green, blue, alpha), rows from the top.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // A themed icon for hosts that draw themed (symbolic) icons; empty for the pixmap alone.
  std::string icon_name;
  std::string icon_theme_path;
  std::vector<StatusNotifierMenuEntry> menu;
  // Whether a left click opens the menu (the host then shows it without asking).
  bool item_is_menu = true;
  // A menu entry was clicked in the host's menu.
  std::function<void(std::string_view id)> on_menu_click;
  // The host asks the program to show the menu at these screen coordinates: a right click, or a
  // left click on a host that does not show the menu itself.
  std::function<void(int x, int y)> on_show_menu;
  // The item was registered with a host (true), or the host is gone (false).
  std::function<void(bool registered)> on_host_change;
};

class StatusNotifierItem {
 public:
  // Whether a tray host's watcher owns its name; nothing when there is no session bus.
  static std::optional<bool> watcher_running();

  // Exports the item and its menu and registers the item with the watcher, now or whenever a
  // watcher (re)appears. With no watcher, one Warn line.
  static ShellResult<std::unique_ptr<StatusNotifierItem>> start(StatusNotifierOptions options);

  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  void set_text(std::string_view id, std::string_view text);
  void set_enabled(std::string_view id, bool enabled);

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvin
