#pragma once

#include <QPoint>

#include <memory>

class QMenu;
class QWidget;

// The tray menu as a small window of the program's own, for where a menu cannot open at the tray
// host's coordinates: under Qt on Wayland a menu needs a parent surface under the pointer, and
// the host's icon is none of the program's. The window shows the menu's entries with their texts
// and enabled states and follows their changes; a choice triggers the entry's action. Its size is
// fixed (minimum equal to maximum), so tiling compositors float it. It closes on Escape, when it
// loses the focus and after a choice. Main thread only.
namespace tolvin {

class MenuWindow {
 public:
  // The entries are the menu's actions and separators as they are now; the menu outlives the
  // window.
  explicit MenuWindow(const QMenu& menu);
  ~MenuWindow();
  MenuWindow(const MenuWindow&) = delete;
  MenuWindow& operator=(const MenuWindow&) = delete;

  // Opens the window near `position` where the window system lets a window place itself; a
  // request while it is open closes it, as a second click on a tray icon closes its menu.
  void toggle_at(QPoint position);
  bool is_open() const;
  QWidget& widget() const;

 private:
  std::unique_ptr<QWidget> window_;
};

}  // namespace tolvin
