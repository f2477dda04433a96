// The smallest Qt 6 tray program: an icon and a three-item menu, nothing else. bench/footprint
// runs it beside tolvin-pellarine as the reference for memory, threads, wake-ups and start-up time.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// A filled disc drawn at run time, so the baseline reads no file.
QIcon disc_icon() {
  QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawEllipse(8, 8, 48, 48);
  painter.end();
  QIcon icon(QPixmap::fromImage(image));
  icon.setIsMask(true);
  return icon;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  QMenu menu;
  menu.addAction(QStringLiteral("Status"))->setEnabled(false);
  menu.addAction(QStringLiteral("Sign In..."));
  QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);

  QSystemTrayIcon tray(disc_icon());
  tray.setToolTip(QStringLiteral("Tolvin baseline"));
  tray.setContextMenu(&menu);
  tray.show();
  return QApplication::exec();
}
