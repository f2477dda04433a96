#include "shell/shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "runtime/log.h"
#include "shell/browser.h"
#include "shell/dbus_context.h"
#include "shell/menu_window.h"
#include "shell/notification.h"
#include "shell/status_notifier.h"
#include "shell/xwayland_popup.h"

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

namespace {

// The file's bytes; as much as could be read.
std::string read_whole_file(const char* path) {
  std::string text;
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(file, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(file);
  return text;
}

std::vector<std::string> read_process_arguments() {
  const std::string all = read_whole_file("/proc/self/cmdline");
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

tl::expected<std::filesystem::path, std::string> read_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return tl::make_unexpected(fmt::format("cannot read /proc/self/exe: {}", error.message()));
  return path;
}

// Where the argument strings lie in this process's memory: fields 48 and 49 of /proc/self/stat.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> argument_memory() {
  const std::string stat = read_whole_file("/proc/self/stat");
  // The fields after the command name, which may itself hold blanks and parentheses.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int number = 3; fields >> field && number <= 49; ++number) {
    if (number == 48) start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 49) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

}  // namespace

const std::vector<std::string>& process_arguments() {
  static const std::vector<std::string> arguments = read_process_arguments();
  return arguments;
}

const tl::expected<std::filesystem::path, std::string>& executable_path() {
  static const tl::expected<std::filesystem::path, std::string> path = read_executable_path();
  return path;
}

void conceal_process_arguments(const std::vector<std::string>& shown) {
  const auto memory = argument_memory();
  if (!memory) return;
  // The kernel hands this memory out as the process list's command line: arguments, each ended
  // by a NUL byte. The NUL bytes stay, so the other arguments keep their places.
  auto* const first = reinterpret_cast<char*>(memory->first);
  auto* const last = reinterpret_cast<char*>(memory->second);
  std::size_t index = 0;
  for (char* at = first; at < last && index < shown.size(); ++index) {
    char* const end = std::find(at, last, '\0');
    if (shown[index].size() == static_cast<std::size_t>(end - at)) std::ranges::copy(shown[index], at);
    at = end + 1;
  }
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

// The strongest alpha within `radius` pixels of (x, y).
int alpha_around(const QImage& image, int x, int y, int radius) {
  int strongest = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int nx = x + dx;
      const int ny = y + dy;
      if (dx * dx + dy * dy > radius * radius || nx < 0 || ny < 0 || nx >= image.width() ||
          ny >= image.height()) {
        continue;
      }
      strongest = std::max(strongest, int{image.constScanLine(ny)[nx * 4 + 3]});
    }
  }
  return strongest;
}

// Linux desktops draw tray pixmaps as they are and tell nothing of the panel's colour, which may
// change later: a template mark is drawn dark inside a light outline, legible on any panel.
QImage outlined(const QImage& mark) {
  constexpr int kDark = 0x1a;
  constexpr int kLight = 0xff;
  const int radius = std::max(1, mark.width() * 3 / 64);
  QImage image(mark.size(), QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y) {
    auto* pixel = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x, pixel += 4) {
      const int ink = mark.constScanLine(y)[x * 4 + 3];
      const int cover = std::max(ink, alpha_around(mark, x, y, radius));
      const int grey = cover == 0 ? 0 : (ink * kDark + (cover - ink) * kLight) / cover;
      pixel[0] = pixel[1] = pixel[2] = static_cast<uchar>(grey);
      pixel[3] = static_cast<uchar>(cover);
    }
  }
  return image;
}

// The installed themed icon's folder (an "icons" folder of the data folders), or empty.
std::string icon_theme_path_of(const std::string& icon_name) {
  std::vector<std::string> data_dirs;
  const auto home = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share");
  data_dirs.push_back(home.toStdString());
  const auto dirs = qEnvironmentVariable("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  for (const auto& dir : dirs.split(':', Qt::SkipEmptyParts)) data_dirs.push_back(dir.toStdString());
  data_dirs.emplace_back(build::kDataDir);
  for (const auto& dir : data_dirs) {
    const auto icons = std::filesystem::path(dir) / "icons";
    std::error_code error;
    if (std::filesystem::exists(icons / "hicolor/symbolic/apps" / (icon_name + ".svg"), error))
      return icons.string();
  }
  return {};
}

// Under Wayland a menu without a parent surface opens as an ordinary window, and no window may
// place itself at the panel's coordinates; an X11 popup through XWayland can. An explicit choice
// of platform is kept.
bool x11_preferred() {
  const bool wayland =
      qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland";
  return wayland && qEnvironmentVariableIsSet("DISPLAY") && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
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

log::Level log_level_of(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return log::Level::Debug;
    case QtInfoMsg:
      return log::Level::Info;
    case QtWarningMsg:
      return log::Level::Warn;
    case QtCriticalMsg:
    case QtFatalMsg:
      return log::Level::Error;
  }
  return log::Level::Warn;
}

// Qt's own messages go to the log like every other line, rather than to standard error only.
void log_qt_message(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
  log::emit(log_level_of(type), kShellLogTarget, "{}", message.toStdString());
  if (type == QtFatalMsg) log::flush();  // Qt ends the process next
}

class QtShell final : public AppHandle {
 public:
  explicit QtShell(const std::string& program) : program_(program) {
    executable_path();  // read now: once an update has replaced the file, the link names a deleted one
  }

  // Made after the extensions: so the log back end is there for Qt's first messages, and a later
  // launch has handed over before anything that needs the display can fail.
  void create_application(const AppContext& context) {
    argv_[0] = program_.data();
    qInstallMessageHandler(log_qt_message);
    if (x11_preferred()) {
      argv_[argc_++] = platform_option_.data();
      argv_[argc_++] = xcb_.data();
    }
    // Qt sees the program name only: command-line arguments (links, install options) must not be
    // read as Qt options such as -platformpluginpath.
    application_ = std::make_unique<QApplication>(argc_, argv_);
    dispatch_dbus_context_in_qt_loop();  // the tray item's D-Bus work, whether or not Qt runs GLib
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
    connect_notification_server(context);
  }

  // From the start, so that a server that starts or leaves later is followed.
  void connect_notification_server(const AppContext& context) {
    auto server = NotificationServer::connect(context.config.product_name, context.config.identifier);
    if (!server) {
      log::debug(kShellLogTarget, "No desktop notification server can be reached: {}", server.error());
      return;
    }
    notification_server_ = std::move(*server);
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

  // Applies a menu change to the StatusNotifierItem's menu too, when there is one.
  void status_notifier_changed(const std::function<void(StatusNotifierItem&)>& change) {
    if (status_notifier_ != nullptr) change(*status_notifier_);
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
    action->setData(to_qstring(id));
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
    if (tray_ != nullptr || status_notifier_ != nullptr) {
      return tl::unexpected(ShellError{"the tray icon exists already"});
    }
    auto* menu = dynamic_cast<const QtMenu*>(options.menu.get());
    if (options.menu && menu == nullptr) return tl::unexpected(ShellError{"a menu of another shell"});
    auto image = to_qimage(options.icon);
    if (image.isNull()) return tl::unexpected(ShellError{"the tray icon's pixels do not match its size"});
    if (options.icon_is_template) image = outlined(image);
    menu_event_handler_ = std::move(options.on_menu_event);
    tray_menu_ = options.menu;
    if (menu != nullptr) close_on_outside_click(*menu->menu());

    // A StatusNotifierItem host draws the menu where the panel is; XEmbed panels host only the
    // older X11 icon. With neither yet, the item waits for a StatusNotifierItem host, and under X11
    // the X11 icon for an XEmbed panel, until the item is registered.
    const auto watcher = StatusNotifierItem::watcher_running();
    const bool x11 = QGuiApplication::platformName() == "xcb";
    if (!watcher.has_value()) return show_xembed_icon(image, menu, options);
    if (!*watcher && x11 && QSystemTrayIcon::isSystemTrayAvailable())
      return show_xembed_icon(image, menu, options);
    if (!*watcher && x11) {
      if (auto shown = show_xembed_icon(image, menu, options); !shown) return shown;
    }
    return start_status_notifier(image, menu, options);
  }

  ShellResult<void> show_notification(std::string_view title, std::string_view body) override {
    // The desktop's own server wherever one runs: its notifications look like the rest of the
    // desktop's, and Qt's balloon would load fonts, text shaping and widgets into this process.
    if (notification_server_ != nullptr && notification_server_->present()) {
      log::debug(kShellLogTarget, "Notification handed to the desktop's notification server");
      return notification_server_->notify(title, body);
    }
    ShellResult<void> shown =
        tl::unexpected(ShellError{"no notification server runs and no tray shows the notification"});
    run_on_main_thread([&] {
      if (!xembed_icon_docked()) return;
      tray_->showMessage(to_qstring(title), to_qstring(body), QApplication::windowIcon());
      shown = {};
    });
    return shown;
  }

  void open_url(std::string_view url, OpenUrlDone done) override { open_in_browser(url, std::move(done)); }

 private:
  bool on_main_thread() const { return QThread::currentThread() == application_->thread(); }

  // Only a docked X11 icon can show Qt's balloon: the icon counts as visible while it waits for a
  // tray, and Qt drops a balloon that it is asked for then.
  bool xembed_icon_docked() const {
    return tray_ != nullptr && tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
  }

  ShellResult<void> show_xembed_icon(const QImage& image, const QtMenu* menu,
                                     const TrayIconOptions& options) {
    QIcon icon(QPixmap::fromImage(image));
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
    tray_->show();
    return {};
  }

  ShellResult<void> start_status_notifier(const QImage& image, const QtMenu* menu,
                                          const TrayIconOptions& options) {
    StatusNotifierOptions item{
        .id = QGuiApplication::desktopFileName().toStdString(),
        .title = options.tooltip,
        .icon_rgba = {image.constBits(), image.constBits() + image.sizeInBytes()},
        .icon_width = image.width(),
        .icon_height = image.height(),
        .icon_name = {},
        .icon_theme_path = {},
        .menu = {},
        .item_is_menu = options.menu_on_left_click,
        .on_menu_click = [this](std::string_view id) { trigger_menu_item(id); },
        .on_show_menu = [this](int x, int y) { pop_menu_at(x, y); },
        .on_host_change =
            [this](bool registered) {
              if (tray_ != nullptr) tray_->setVisible(!registered);  // one icon, not two
            },
    };
    if (options.icon_is_template) {
      const auto name = item.id + "-tray-symbolic";
      item.icon_theme_path = icon_theme_path_of(name);
      if (!item.icon_theme_path.empty()) item.icon_name = name;
    }
    if (menu != nullptr) {
      for (const QAction* action : menu->menu()->actions()) {
        if (action->isSeparator()) {
          item.menu.push_back({});
        } else {
          item.menu.push_back({action->data().toString().toStdString(),
                               action->text().replace("&&", "&").toStdString(), action->isEnabled()});
        }
      }
    }
    auto started = StatusNotifierItem::start(std::move(item));
    if (!started) return tl::unexpected(started.error());
    status_notifier_ = std::move(*started);
    return {};
  }

  QAction* menu_action(std::string_view id) const {
    const auto* menu = dynamic_cast<const QtMenu*>(tray_menu_.get());
    if (menu == nullptr) return nullptr;
    for (QAction* action : menu->menu()->actions()) {
      if (!action->isSeparator() && action->data().toString() == to_qstring(id)) return action;
    }
    return nullptr;
  }

  void trigger_menu_item(std::string_view id) {
    if (auto* action = menu_action(id)) action->trigger();  // a disabled entry does nothing
  }

  // An X11 popup (XWayland included) opens at the host's coordinates. Under Qt on Wayland a
  // menu needs a parent surface under the pointer, and the host's icon is not the program's: the
  // menu opens as a small window of its own instead.
  void pop_menu_at(int x, int y) {
    const auto* menu = dynamic_cast<const QtMenu*>(tray_menu_.get());
    if (menu == nullptr) return;
    const auto platform = QGuiApplication::platformName();
    if (platform.startsWith("wayland")) {
      if (menu_window_ == nullptr) menu_window_ = std::make_unique<MenuWindow>(*menu->menu());
      menu_window_->toggle_at(QPoint(x, y));
      return;
    }
    if (platform != "xcb") {
      log::debug(kShellLogTarget, "The menu cannot be placed on the {} platform", platform.toStdString());
      return;
    }
    menu->menu()->popup(QPoint(x, y));
  }

  bool quit_proceeds() {
    if (!offer_exit_request(std::nullopt)) return false;
    finish(0);
  }

  [[noreturn]] void restart_now() {
    offer_exit_request(kRestartExitCode);  // a restart cannot be prevented
    end_extensions();  // releases the single-instance guard before the new instance looks for it
    // Started without this launch's arguments: a link or install command in them was handled
    // already.
    const auto& executable = executable_path();
    if (!executable) {
      log::error(kShellLogTarget, "Failed to start the program again: {}", executable.error());
    } else if (!QProcess::startDetached(QString::fromStdString(executable->string()), {})) {
      log::error(kShellLogTarget, "Failed to start {} again", executable->string());
    }
    end_process(0);
  }

  [[noreturn]] void finish(int code) {
    end_extensions();
    end_process(code);
  }

  std::string program_;
  std::string platform_option_ = "-platform";
  std::string xcb_ = "xcb";
  int argc_ = 1;
  char* argv_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<QuitFilter> quit_filter_;
  // Set before the event loop runs; used from any thread.
  std::unique_ptr<NotificationServer> notification_server_;
  // Main thread only.
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<StatusNotifierItem> status_notifier_;
  std::shared_ptr<Menu> tray_menu_;
  std::unique_ptr<MenuWindow> menu_window_;  // made at the first request on Wayland
  MenuEventHandler menu_event_handler_;
};

void QtMenuItem::set_text(std::string_view text) {
  const auto shown = menu_text(text);
  shell_.run_on_main_thread([&] {
    action_->setText(shown);
    shell_.status_notifier_changed([&](StatusNotifierItem& item) { item.set_text(id_, text); });
  });
}

void QtMenuItem::set_enabled(bool enabled) {
  shell_.run_on_main_thread([&] {
    action_->setEnabled(enabled);
    shell_.status_notifier_changed([&](StatusNotifierItem& item) { item.set_enabled(id_, enabled); });
  });
}

}  // namespace

ShellResult<App> AppBuilder::build(AppContext context) && {
  // A standard output that nobody reads (a closed pipe) must not end the program at its next
  // log line: the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  const auto& arguments = process_arguments();
  auto shell =
      std::make_shared<QtShell>(arguments.empty() ? std::string("tolvin-pellarine") : arguments.front());
  if (auto built = std::move(*this).build_into(*shell, context); !built) return tl::unexpected(built.error());
  shell->create_application(context);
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
