#include "app/lib.h"

#include <pthread.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <stop_token>
#include <utility>

#include "app/tray.h"
#include "config/app_context.h"
#include "platform/extensions.h"
#include "runtime/log.h"
#include "runtime/utf8.h"

namespace tolvin {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// A later launch's argument that starts with this is a delivered link.
constexpr std::string_view kLinkPrefix = "tolvin-pellarine://";

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it.
AppContext create_app_context() {
  struct Job {
    tl::expected<AppContext, std::string> context = tl::unexpected(std::string("not built"));
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        static_cast<Job*>(argument)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    stop_program(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_join(thread, nullptr);
  if (!job.context) {
    stop_program(
        fmt::format("the generated application context failed during creation: {}", job.context.error()));
  }
  return std::move(*job.context);
}

}  // namespace

void run() {
  std::vector<std::string> arguments;
  for (const auto& argument : process_arguments()) arguments.push_back(utf8::lossy(argument));
  auto command = parse_install_command(arguments);
  std::optional<InstallValues> pending;
  if (const auto* install = std::get_if<InstallCommand::Install>(&command.command)) pending = install->values;

  auto builder = base_builder(std::make_shared<InstallValueHolder>(std::move(pending)), std::move(command),
                              std::move(arguments));
  auto app = std::move(builder).build(create_app_context());
  if (!app) stop_program(fmt::format("error while building Tolvin Pellarine: {}", app.error()));
  app->set_activation_policy(ActivationPolicy::Accessory);
  app->run(on_run_event);
}

AppBuilder base_builder(std::shared_ptr<InstallValueHolder> holder, InstallCommand command,
                        std::vector<std::string> arguments) {
  AppBuilder builder;
  builder.manage(std::move(holder))
      .extension(std::make_unique<LogExtension>())
      .extension(std::make_unique<LaunchAtLoginExtension>())
      .extension(std::make_unique<SingleInstanceExtension>(arguments, on_second_instance))
      .extension(std::make_unique<DeepLinkExtension>(std::move(arguments)))
      .extension(std::make_unique<UpdaterExtension>())
      .setup([command = std::move(command)](AppHandle& app) { return setup(app, command); });
  return builder;
}

void on_run_event(AppHandle& app, RunEvent event) {
  auto* request = std::get_if<ExitRequestedEvent>(&event);
  if (request == nullptr) return;
  if (!request->code()) {
    request->prevent_exit();
    return;
  }
  if (const auto token = app.try_state<std::stop_source>()) {
    log::info(log::kLibraryTarget, "App exiting, signalling background tasks to shut down");
    token->request_stop();
  }
}

void on_second_instance(AppHandle& app, std::vector<std::string> arguments, std::string) {
  // Each link is handled in full (listeners run inside emit) before the next argument is looked at.
  for (const auto& argument : arguments) {
    if (argument.starts_with(kLinkPrefix)) {
      app.emit(
          kDeepLinkEvent,
          nlohmann::json::array({argument}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  parse_install_command(std::move(arguments)).log();
}

ShellResult<void> setup(AppHandle& app, const InstallCommand& command) {
  command.log();
  log::info(log::kLibraryTarget, "Tolvin Pellarine v1.2.1 starting");
  if (auto tray = setup_tray(app); !tray) return tray;
  app.manage(std::make_shared<std::stop_source>());
  return {};
}

}  // namespace tolvin
