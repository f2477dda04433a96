// Runs the Qt shell through one scenario and prints what it sees; qt_shell_test checks the output.
//   qt_shell_probe exit | restart | failing-setup
// Started without arguments (as a restart starts it), it writes "restarted" to $PROBE_RESTART_FILE.
#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/app_context.h"
#include "shell/shell.h"
#include "runtime/task.h"

namespace tolvin {
namespace {

bool on_main_thread() {
  return QThread::currentThread() == QCoreApplication::instance()->thread();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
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

ShellResult<void> scenario(AppHandle& app, const std::string& name) {
  say(std::string("setup on main thread: ") + (on_main_thread() ? "yes" : "no"));
  if (name == "failing-setup") return tl::unexpected(ShellError{"no tray"});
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
  if (argc < 2) {
    const char* file = std::getenv("PROBE_RESTART_FILE");
    if (file != nullptr) std::ofstream(file) << "restarted\n";
    return 0;
  }
  return tolvin::probe(argv[1]);
}
