#include "shell/menu_window.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace tolvin {
namespace {

class MenuWindowWidget final : public QWidget {
 public:
  explicit MenuWindowWidget(const QMenu& menu) : QWidget(nullptr, Qt::Window) {
    setWindowTitle(QApplication::applicationName());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        layout->addWidget(separator());
      } else {
        layout->addWidget(entry(action));
      }
    }
  }

  void open_at(QPoint position) {
    fit();
    move(position);  // ignored where windows cannot place themselves (Wayland)
    show();
    raise();
    activateWindow();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Escape:
        close();
        return;
      case Qt::Key_Down:
        focusNextChild();
        return;
      case Qt::Key_Up:
        focusPreviousChild();
        return;
      default:
        QWidget::keyPressEvent(event);
    }
  }

  bool event(QEvent* event) override {
    // Closes when the focus goes elsewhere, once it has had it: before the compositor first
    // activates it the window is not yet inactive by choice.
    if (event->type() == QEvent::WindowActivate) was_active_ = true;
    if (event->type() == QEvent::WindowDeactivate && was_active_) close();
    if (event->type() == QEvent::Hide) was_active_ = false;
    return QWidget::event(event);
  }

 private:
  static QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
  }

  // An entry follows its action's text and enabled state; the action's text keeps "&&" for a
  // plain "&", which a button reads the same way.
  QPushButton* entry(QAction* action) {
    auto* button = new QPushButton(action->text());
    button->setFlat(true);
    button->setAutoDefault(true);  // Return chooses the focused entry
    button->setStyleSheet("QPushButton { text-align: left; padding: 4px 12px; }");
    button->setEnabled(action->isEnabled());
    QObject::connect(action, &QAction::changed, button, [this, button, action] {
      button->setText(action->text());
      button->setEnabled(action->isEnabled());
      fit();
    });
    QObject::connect(button, &QPushButton::clicked, action, [this, action] {
      close();
      action->trigger();
    });
    return button;
  }

  // A size fixed at what the entries need, so that tiling compositors float the window.
  void fit() {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    setFixedSize(sizeHint());
  }

  bool was_active_ = false;
};

}  // namespace

MenuWindow::MenuWindow(const QMenu& menu) : window_(std::make_unique<MenuWindowWidget>(menu)) {}

MenuWindow::~MenuWindow() = default;

void MenuWindow::toggle_at(QPoint position) {
  if (window_->isVisible()) {
    window_->close();
    return;
  }
  static_cast<MenuWindowWidget&>(*window_).open_at(position);
}

bool MenuWindow::is_open() const {
  return window_->isVisible();
}

QWidget& MenuWindow::widget() const {
  return *window_;
}

}  // namespace tolvin
