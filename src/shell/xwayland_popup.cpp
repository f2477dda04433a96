#include "shell/xwayland_popup.h"

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QWidget>

namespace tolvin {
namespace {

// Whether Qt runs on X11 inside a Wayland session.
bool on_xwayland() {
  return QGuiApplication::platformName() == "xcb" && qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

}  // namespace

void close_on_outside_click(QMenu& menu) {
  if (!on_xwayland()) return;
  // A tool-tip window: no frame, placed where it asks, and one the compositor gives no keyboard
  // focus, which stays with the menu. Clicks on it go to the open menu, which closes on a click
  // outside itself.
  auto* cover = new QWidget(&menu, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  cover->setAttribute(Qt::WA_TranslucentBackground);
  cover->setAttribute(Qt::WA_ShowWithoutActivating);
  cover->setAttribute(Qt::WA_X11DoNotAcceptFocus);
  // Mapped before the menu, so that the menu lies above it.
  QObject::connect(&menu, &QMenu::aboutToShow, cover, [cover] {
    if (auto* screen = QGuiApplication::primaryScreen()) cover->setGeometry(screen->virtualGeometry());
    cover->show();
  });
  QObject::connect(&menu, &QMenu::aboutToHide, cover, &QWidget::hide);
}

}  // namespace tolvin
