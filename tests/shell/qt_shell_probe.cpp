// Runs the Qt shell through one scenario and prints what it sees; qt_shell_test checks the output.
//   qt_shell_probe exit | restart | failing-setup | log | open-url | paint | glib | menu-window
// "log" and "open-url" run with the log back end ($XDG_STATE_HOME): "log" logs Qt messages and
// a hundred lines of its own, "open-url" opens a link in the browser; both then exit with code 7.
// Started without arguments (as a restart starts it), it writes "restarted" to $PROBE_RESTART_FILE.
#include <fcntl.h>
#include <glib.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "shell/dbus_context.h"
#include "shell/extensions.h"
#include "shell/menu_window.h"
#include "shell/shell.h"

namespace tolvin {
namespace {

bool on_main_thread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
}

// The descriptors open now, without the one that reading the list took.
std::set<std::string> descriptor_numbers() {
  std::set<std::string> numbers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    numbers.insert(entry.path().filename());
  std::erase_if(numbers, [](const std::string& number) { return ::fcntl(std::stoi(number), F_GETFD) < 0; });
  return numbers;
}

std::set<std::string>& inherited_descriptors() {
  static std::set<std::string> inherited;
  return inherited;
}

// Called first in main: what the probe holds before it opens anything.
void note_inherited_descriptors() {
  inherited_descriptors() = descriptor_numbers();
}

// What each descriptor that the probe opened itself refers to, one "own <target>" line each.
void say_own_descriptors() {
  for (const auto& number : descriptor_numbers()) {
    if (inherited_descriptors().contains(number)) continue;
    std::error_code gone;  // the directory listing's own descriptor is closed by now
    const auto target = std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / number, gone);
    if (!gone) say("own " + target.string());
  }
}

class ProbeExtension final : public Extension {
 public:
  ShellResult<void> initialise(AppHandle&, const AppContext&) override {
    say("extension initialise");
    return {};
  }
  void on_ready(AppHandle&) override { say("extension ready"); }
  void on_exit(AppHandle&) override { say("extension exit"); }
};

void describe(AppHandle&, RunEvent event) {
  if (std::holds_alternative<ReadyEvent>(event)) {
    say("ready");
    return;
  }
  auto& request = std::get<ExitRequestedEvent>(event);
  if (request.code()) {
    say("exit requested " + std::to_string(*request.code()));
  } else {
    say("exit requested without code: prevented");
    request.prevent_exit();
  }
}

// The process's threads that Qt's global thread pool started.
int pooled_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "Thread (pooled)") ++count;
  }
  return count;
}

// Paints translucent shapes large enough that Qt spreads the fill over its pool, as a notification
// balloon does; then reports the pooled threads at once and once they had time to end.
void paint_and_count_pooled_threads() {
  QImage image(1200, 1200, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0, 0, 0, 128), 2));
  painter.setBrush(QColor(128, 128, 128, 200));
  painter.drawRoundedRect(10, 10, 1180, 1180, 40, 40);
  painter.drawEllipse(20, 20, 1160, 1160);
  painter.end();
  say("pooled threads after painting: " + std::to_string(pooled_threads()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pooled_threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  say("pooled threads later: " + std::to_string(pooled_threads()));
}

// The kinds of GLib callback the tray item's D-Bus work rests on, each started by the one before:
// an idle callback added on the main thread, a timeout it adds there (neither wakes a waiting
// loop), and a callback that a task hands over while the loop waits. Exits after the last; when
// one is never run, the probe hangs.
AppHandle* glib_app = nullptr;
std::mutex glib_mutex;
std::condition_variable glib_timeout_done;
bool glib_timeout_ran = false;

void say_glib_callback(const std::string& what) {
  say(what + " on main thread: " + (on_main_thread() ? "yes" : "no"));
}

gboolean glib_invoked(gpointer) {
  say_glib_callback("invoked from a task");
  glib_app->exit(0);
  return G_SOURCE_REMOVE;
}

gboolean glib_timeout(gpointer) {
  say_glib_callback("timeout");
  std::lock_guard lock(glib_mutex);
  glib_timeout_ran = true;
  glib_timeout_done.notify_one();
  return G_SOURCE_REMOVE;
}

gboolean glib_idle(gpointer) {
  say_glib_callback("idle");
  g_timeout_add(1, glib_timeout, nullptr);
  return G_SOURCE_REMOVE;
}

void run_glib_callbacks(AppHandle& app) {
  glib_app = &app;
  g_idle_add(glib_idle, nullptr);
  spawn("probe", [] {
    std::unique_lock lock(glib_mutex);
    glib_timeout_done.wait(lock, [] { return glib_timeout_ran; });
    g_main_context_invoke(dbus_main_context(), glib_invoked, nullptr);
  });
}

// The menu window's entries in order: "<text> (enabled|disabled)" or "separator".
void say_entries(const QWidget& window) {
  const auto* layout = window.layout();
  for (int index = 0; index < layout->count(); ++index) {
    const auto* button = qobject_cast<const QPushButton*>(layout->itemAt(index)->widget());
    say(button == nullptr
            ? std::string("separator")
            : button->text().toStdString() + (button->isEnabled() ? " (enabled)" : " (disabled)"));
  }
}

QPushButton* entry_of(const QWidget& window, const QString& text) {
  for (auto* button : window.findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

void say_window(const MenuWindow& window, const std::string& when) {
  QCoreApplication::processEvents();
  const auto& widget = window.widget();
  say(when + ": " + (window.is_open() ? "open" : "closed") + ", fixed size " +
      (widget.minimumSize() == widget.maximumSize() && widget.size() == widget.minimumSize() ? "yes" : "no"));
}

void menu_window_scenario(AppHandle& app) {
  auto* menu = new QMenu;  // lives until the process ends, as the tray's does
  auto* status = menu->addAction("Status: Checking...");
  status->setEnabled(false);
  menu->addSeparator();
  auto* auth = menu->addAction("Sign In...");
  menu->addSeparator();
  menu->addAction("Quit");
  QObject::connect(auth, &QAction::triggered, [] { say("auth chosen"); });
  auto* window = new MenuWindow(*menu);
  const auto& widget = window->widget();

  window->toggle_at(QPoint(10, 10));
  say_window(*window, "opened");
  say_entries(widget);
  const int width = widget.width();
  status->setText("Status: Not signed in, with a longer text");
  auth->setText("Sign Out");
  say_window(*window, "texts changed");
  say_entries(widget);
  say(std::string("wider: ") + (widget.width() > width ? "yes" : "no"));

  window->toggle_at(QPoint(10, 10));
  say_window(*window, "asked again");
  window->toggle_at(QPoint(10, 10));
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&window->widget(), &escape);
  say_window(*window, "escape");

  window->toggle_at(QPoint(10, 10));
  entry_of(widget, "Sign Out")->click();
  say_window(*window, "chosen");

  window->toggle_at(QPoint(10, 10));
  QCoreApplication::processEvents();
  auto* other = new QWidget;
  other->show();
  other->activateWindow();
  QCoreApplication::processEvents();
  say_window(*window, "focus elsewhere");
  app.exit(0);
}

ShellResult<void> scenario(AppHandle& app, const std::string& name) {
  say(std::string("setup on main thread: ") + (on_main_thread() ? "yes" : "no"));
  if (name == "failing-setup") return tl::unexpected(ShellError{"no tray"});
  if (name == "log") {
    qWarning("a warning from Qt");
    qDebug("a debug line from Qt");
    for (int number = 0; number < 100; ++number) log::info(kShellLogTarget, "line {}", number);
    app.exit(7);
    return {};
  }
  if (name == "open-url") {
    say_own_descriptors();
    auto handle = app.shared_from_this();
    app.open_url("http://127.0.0.1:9/probe", [handle](const ShellResult<void>& opened) {
      if (!opened) say("open_url failed: " + opened.error().message);
      handle->exit(7);
    });
    return {};
  }
  if (name == "paint") {
    paint_and_count_pooled_threads();
    app.exit(0);
    return {};
  }
  if (name == "glib") {
    run_glib_callbacks(app);
    return {};
  }
  if (name == "menu-window") {
    menu_window_scenario(app);
    return {};
  }
  QCoreApplication::quit();  // the shell's own request: refused by the handler
  auto handle = app.shared_from_this();
  spawn("probe", [handle, name] {
    handle->run_on_main_thread(
        [] { say(std::string("task on main thread: ") + (on_main_thread() ? "yes" : "no")); });
    if (name == "restart") {
      handle->restart();
    } else {
      handle->exit(7);
    }
  });
  return {};
}

int probe(const std::string& name) {
  AppBuilder builder;
  if (name == "log" || name == "open-url") builder.extension(std::make_unique<LogExtension>());
  builder.extension(std::make_unique<ProbeExtension>()).setup([name](AppHandle& app) {
    return scenario(app, name);
  });
  auto app = std::move(builder).build(std::move(*build_app_context()));
  if (!app) return 2;
  app->run(describe);
}

}  // namespace
}  // namespace tolvin

int main(int argc, char** argv) {
  tolvin::note_inherited_descriptors();
  if (argc < 2) {
    const char* file = std::getenv("PROBE_RESTART_FILE");
    if (file != nullptr) std::ofstream(file) << "restarted\n";
    return 0;
  }
  return tolvin::probe(argv[1]);
}
