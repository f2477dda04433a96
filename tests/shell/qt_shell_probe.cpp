// Runs the Qt shell through one scenario and prints what it sees; qt_shell_test checks the output.
//   qt_shell_probe exit | restart | failing-setup | log | open-url | paint
// "log" and "open-url" run with the log back end ($XDG_STATE_HOME): "log" logs Qt messages and
// a hundred lines of its own, "open-url" opens a link in the browser; both then exit with code 7.
// Started without arguments (as a restart starts it), it writes "restarted" to $PROBE_RESTART_FILE.
#include <fcntl.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "config/app_context.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "shell/extensions.h"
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
