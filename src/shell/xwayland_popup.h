#pragma once

class QMenu;

// Under XWayland an X11 popup sees no click on the compositor's own surfaces (the bar, the
// desktop, Wayland windows): the X11 pointer grab that closes a menu on a click outside it spans
// only X11 windows. While the menu is open, a transparent X11 window of the program lies over the
// screen beneath it, so that a click anywhere else reaches the program and closes the menu as on
// X11. Escape reaches the menu through the keyboard focus the compositor gives it.
namespace tolvin {

// From now on, whenever `menu` opens under XWayland, a click outside it closes it. Main thread
// only; the menu outlives the program's event loop.
void close_on_outside_click(QMenu& menu);

}  // namespace tolvin
