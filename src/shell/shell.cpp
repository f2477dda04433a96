#include "shell/shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPalette>
#include <QPixmap>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/log.h"

namespace tolvin {

// ---- AppHandle: what every shell shares ----

AppHandle::~AppHandle() = default;

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  const auto found = state_.find(type);
  return found == state_.end() ? nullptr : found->second;
}

void AppHandle::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::move(event), std::make_shared<const Listener>(std::move(listener)));
}

void AppHandle::emit(std::string_view event, std::string_view payload) {
  // Called outside the lock, so that a listener may listen or emit in turn.
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    const auto [first, last] = listeners_.equal_range(event);
    for (auto entry = first; entry != last; ++entry) listeners.push_back(entry->second);
  }
  for (const auto& listener : listeners) (*listener)(payload);
}

ShellResult<void> AppHandle::start(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  if (auto hook = std::exchange(setup_hook_, nullptr)) {
    if (auto done = hook(*this); !done) return done;
  }
  for (const auto& extension : extensions_) extension->on_ready(*this);
  run_event_handler_(*this, ReadyEvent{});
  return {};
}

bool AppHandle::offer_exit_request(std::optional<int> code) {
  bool prevented = false;
  if (run_event_handler_) run_event_handler_(*this, ExitRequestedEvent(code, &prevented));
  return !prevented;
}

void AppHandle::end_extensions() {
  for (const auto& extension : extensions_) extension->on_exit(*this);
}

// ---- Builder ----

AppBuilder& AppBuilder::extension(std::unique_ptr<Extension> extension) {
  extensions_.push_back(std::move(extension));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

ShellResult<void> AppBuilder::build_into(AppHandle& shell, const AppContext& context) && {
  for (auto& [type, value] : state_) shell.manage_erased(type, std::move(value));
  shell.setup_hook_ = std::move(setup_hook_);
  for (auto& extension : extensions_) {
    if (auto ready = extension->initialise(shell, context); !ready) return ready;
    shell.extensions_.push_back(std::move(extension));
  }
  return {};
}

// ---- The process ----

std::vector<std::string> process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  // Every argument ends with a NUL byte.
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

void end_process(int code) {
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void stop_program(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  end_process(101);
}

// ---- The Qt shell ----

namespace {

QString to_qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// QAction reads "&" as the mark of a keyboard shortcut; menu texts are shown as they are.
QString menu_text(std::string_view text) {
  return to_qstring(text).replace('&', "&&");
}

ShellError not_on_main_thread() {
  return {"the tray is built on the main thread"};
}

// A copy of the pixels, or an empty image when their number does not match the size.
QImage to_qimage(const RgbaImage& image) {
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) return {};
  return QImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                static_cast<qsizetype>(image.width) * 4, QImage::Format_RGBA8888)
      .copy();
}

// Linux desktops draw tray pixmaps as they are, so a black template mark would vanish on a dark
// panel: draw it in the text colour of the desktop's palette instead.
QImage tinted(QImage image, const QColor& colour) {
  for (int y = 0; y < image.height(); ++y) {
    auto* pixel = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x, pixel += 4) {
      pixel[0] = static_cast<uchar>(colour.red());
      pixel[1] = static_cast<uchar>(colour.green());
      pixel[2] = static_cast<uchar>(colour.blue());
    }
  }
  return image;
}

// Qt's raster painting spreads a large fill over the global thread pool, which by default keeps a
// thread per core idle for half a minute after each painting (a notification balloon). A tray
// program paints little: one pooled thread at most, ended as soon as the pool has no work.
void keep_thread_pool_small() {
  auto* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(1);
  pool->setExpiryTimeout(0);
}

class QtShell;

class QtMenuItem final : public MenuItem {
 public:
  QtMenuItem(QtShell& shell, std::string id, QAction* action)
      : shell_(shell), id_(std::move(id)), action_(action) {}
  ~QtMenuItem() override { action_->deleteLater(); }

  const std::string& id() const override { return id_; }
  void set_text(std::string_view text) override;
  void set_enabled(bool enabled) override;
  QAction* action() const { return action_; }

 private:
  QtShell& shell_;  // the shell outlives every item: it lives until the process ends
  std::string id_;
  QAction* action_;
};

class QtMenu final : public Menu {
 public:
  QtMenu(QMenu* menu, std::vector<std::shared_ptr<MenuItem>> items) : menu_(menu), items_(std::move(items)) {}
  ~QtMenu() override { menu_->deleteLater(); }
  QMenu* menu() const { return menu_; }

 private:
  QMenu* menu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// Turns the shell's own quit requests (QCoreApplication::quit, the session ending) into exit
// requests without a code.
class QuitFilter final : public QObject {
 public:
  explicit QuitFilter(std::function<bool()> exit_proceeds) : exit_proceeds_(std::move(exit_proceeds)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) return !exit_proceeds_();
    return false;
  }

 private:
  std::function<bool()> exit_proceeds_;
};

class QtShell final : public AppHandle {
 public:
  QtShell(const std::string& program, const AppContext& context)
      : program_(program), executable_(executable_path()) {
    argv_[0] = program_.data();
    // Qt sees the program name only: command-line arguments (links, install options) must not be
    // read as Qt options such as -platformpluginpath.
    application_ = std::make_unique<QApplication>(argc_, argv_);
    keep_thread_pool_small();
    QApplication::setApplicationName(to_qstring(context.config.product_name));
    QApplication::setApplicationVersion(QString::fromUtf8(
        fmt::format("{}.{}.{}", context.package_info.version.major, context.package_info.version.minor,
                    context.package_info.version.patch)));
    QGuiApplication::setDesktopFileName(to_qstring(context.config.identifier));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(to_qimage(context.default_window_icon))));
    quit_filter_ = std::make_unique<QuitFilter>([this] { return quit_proceeds(); });
    application_->installEventFilter(quit_filter_.get());
  }

  [[noreturn]] void run(RunEventHandler handler) {
    QTimer::singleShot(0, application_.get(), [this, handler = std::move(handler)]() mutable {
      if (auto started = start(std::move(handler)); !started) {
        stop_program(fmt::format("Failed to setup app: {}", started.error()));
      }
    });
    finish(application_->exec());
  }

  void exit(int code) override {
    // Queued even on the main thread, so that the caller (a menu handler) returns first.
    QMetaObject::invokeMethod(
        application_.get(),
        [this, code] {
          if (offer_exit_request(code)) finish(code);
        },
        Qt::QueuedConnection);
  }

  void restart() override {
    if (on_main_thread()) restart_now();
    QMetaObject::invokeMethod(
        application_.get(), [this] { restart_now(); }, Qt::QueuedConnection);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));  // the process ends meanwhile
  }

  void run_on_main_thread(std::function<void()> task) override {
    if (on_main_thread()) {
      task();
    } else {
      QMetaObject::invokeMethod(application_.get(), std::move(task), Qt::BlockingQueuedConnection);
    }
  }

  ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                          bool enabled) override {
    if (!on_main_thread()) return tl::unexpected(not_on_main_thread());
    auto* action = new QAction(menu_text(text));
    action->setEnabled(enabled);
    QObject::connect(action, &QAction::triggered, action, [this, id] {
      if (menu_event_handler_) menu_event_handler_(*this, id);
    });
    return std::make_shared<QtMenuItem>(*this, std::move(id), action);
  }

  ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) override {
    if (!on_main_thread()) return tl::unexpected(not_on_main_thread());
    auto* menu = new QMenu;
    std::vector<std::shared_ptr<MenuItem>> items;
    for (auto& entry : entries) {
      if (std::holds_alternative<MenuSeparator>(entry)) {
        menu->addSeparator();
        continue;
      }
      auto item = std::get<std::shared_ptr<MenuItem>>(std::move(entry));
      const auto* qt_item = dynamic_cast<const QtMenuItem*>(item.get());
      if (qt_item == nullptr) {
        delete menu;
        return tl::unexpected(ShellError{"a menu item of another shell"});
      }
      menu->addAction(qt_item->action());
      items.push_back(std::move(item));
    }
    return std::make_shared<QtMenu>(menu, std::move(items));
  }

  ShellResult<void> create_tray_icon(TrayIconOptions options) override {
    if (!on_main_thread()) return tl::unexpected(not_on_main_thread());
    if (tray_ != nullptr) return tl::unexpected(ShellError{"the tray icon exists already"});
    auto* menu = dynamic_cast<const QtMenu*>(options.menu.get());
    if (options.menu && menu == nullptr) return tl::unexpected(ShellError{"a menu of another shell"});
    auto image = to_qimage(options.icon);
    if (image.isNull()) return tl::unexpected(ShellError{"the tray icon's pixels do not match its size"});
    if (options.icon_is_template)
      image = tinted(std::move(image), QGuiApplication::palette().color(QPalette::WindowText));
    QIcon icon(QPixmap::fromImage(image));
    icon.setIsMask(options.icon_is_template);

    tray_ = new QSystemTrayIcon(icon, application_.get());
    tray_->setToolTip(to_qstring(options.tooltip));
    if (menu != nullptr) {
      tray_->setContextMenu(menu->menu());
      if (options.menu_on_left_click) {
        QObject::connect(tray_, &QSystemTrayIcon::activated, tray_,
                         [qmenu = menu->menu()](QSystemTrayIcon::ActivationReason reason) {
                           if (reason == QSystemTrayIcon::Trigger) qmenu->popup(QCursor::pos());
                         });
      }
    }
    tray_menu_ = std::move(options.menu);
    menu_event_handler_ = std::move(options.on_menu_event);
    tray_->show();
    return {};
  }

  ShellResult<void> show_notification(std::string_view title, std::string_view body) override {
    ShellResult<void> shown;
    run_on_main_thread([&] {
      if (tray_ == nullptr) {
        shown = tl::unexpected(ShellError{"there is no tray icon to show the notification"});
      } else if (!QSystemTrayIcon::supportsMessages()) {
        shown = tl::unexpected(ShellError{"the desktop shows no notifications"});
      } else {
        tray_->showMessage(to_qstring(title), to_qstring(body), QApplication::windowIcon());
      }
    });
    return shown;
  }

  ShellResult<void> open_url(std::string_view url) override {
    ShellResult<void> opened;
    run_on_main_thread([&] {
      const QUrl link(to_qstring(url), QUrl::StrictMode);
      if (!link.isValid()) {
        opened = tl::unexpected(ShellError{link.errorString().toStdString()});
      } else if (!QDesktopServices::openUrl(link)) {
        opened = tl::unexpected(ShellError{"no program of the desktop could open the link"});
      }
    });
    return opened;
  }

 private:
  static std::filesystem::path executable_path() {
    // Read now: once an update has replaced the file, the link names a deleted one.
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
  }

  bool on_main_thread() const { return QThread::currentThread() == application_->thread(); }

  bool quit_proceeds() {
    if (!offer_exit_request(std::nullopt)) return false;
    finish(0);
  }

  [[noreturn]] void restart_now() {
    offer_exit_request(kRestartExitCode);  // a restart cannot be prevented
    end_extensions();  // releases the single-instance guard before the new instance looks for it
    // Started without this launch's arguments: a link or install command in them was handled
    // already.
    if (executable_.empty() || !QProcess::startDetached(QString::fromStdString(executable_.string()), {})) {
      log::error(kShellLogTarget, "Failed to start {} again", executable_.string());
    }
    end_process(0);
  }

  [[noreturn]] void finish(int code) {
    end_extensions();
    end_process(code);
  }

  std::string program_;
  std::filesystem::path executable_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QuitFilter> quit_filter_;
  // Main thread only.
  QSystemTrayIcon* tray_ = nullptr;
  std::shared_ptr<Menu> tray_menu_;
  MenuEventHandler menu_event_handler_;
};

void QtMenuItem::set_text(std::string_view text) {
  const auto shown = menu_text(text);
  shell_.run_on_main_thread([&] { action_->setText(shown); });
}

void QtMenuItem::set_enabled(bool enabled) {
  shell_.run_on_main_thread([&] { action_->setEnabled(enabled); });
}

}  // namespace

ShellResult<App> AppBuilder::build(AppContext context) && {
  const auto arguments = process_arguments();
  auto shell = std::make_shared<QtShell>(
      arguments.empty() ? std::string("tolvin-pellarine") : arguments.front(), context);
  if (auto built = std::move(*this).build_into(*shell, context); !built) return tl::unexpected(built.error());
  return App(std::move(shell));
}

void App::set_activation_policy(ActivationPolicy) {
  // Tray applications on Linux get no task-bar entry: nothing to switch.
}

void App::run(RunEventHandler handler) {
  // An App is made only by AppBuilder::build, over the Qt shell.
  static_cast<QtShell&>(*handle_).run(std::move(handler));
}

}  // namespace tolvin
