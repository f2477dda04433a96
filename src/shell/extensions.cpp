#include "shell/extensions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/autostart.h"
#include "platform/log_backend.h"
#include "runtime/log.h"
#include "runtime/task.h"

namespace tolvin {
namespace {

// The extension's entry of the configuration, or an error naming the extension.
ShellResult<const nlohmann::ordered_json*> settings_of(const AppContext& context, std::string_view name) {
  const auto entry = context.config.extensions.find(name);
  if (entry == context.config.extensions.end()) {
    return tl::unexpected(ShellError{fmt::format("{}: no settings in the configuration", name)});
  }
  return &entry->second;
}

// The list of strings at `pointer`, or none when it is missing or holds anything else.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& json, const char* pointer) {
  const nlohmann::ordered_json::json_pointer at(pointer);
  if (!json.contains(at) || !json.at(at).is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& value : json.at(at)) {
    if (!value.is_string()) return std::nullopt;
    strings.push_back(value.get<std::string>());
  }
  return strings;
}

}  // namespace

// Holds the delivering thread back until the application is ready for hand-overs, so that those
// that arrive earlier reach the handler afterwards, once each and in the order they arrived (they
// wait in the instance's bounded queue meanwhile).
class HandOverGate {
 public:
  using Deliver = std::function<void(platform::LaunchRequest)>;
  explicit HandOverGate(Deliver deliver) : deliver_(std::move(deliver)) {}

  // On the delivering thread.
  void pass(platform::LaunchRequest request) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return open_ || closed_; });
      if (closed_) return;
    }
    deliver_(std::move(request));
  }

  void open() { settle(open_); }
  // The application ends: nothing more is delivered.
  void close() { settle(closed_); }

 private:
  void settle(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  Deliver deliver_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool closed_ = false;
};

ShellResult<void> LogExtension::initialise(AppHandle&, const AppContext&) {
  platform::install_log_backend(platform::default_log_dir());
  return {};
}

LaunchAtLogin::LaunchAtLogin(tl::expected<std::filesystem::path, std::string> executable,
                             std::filesystem::path config_home)
    : executable_(std::move(executable)), config_home_(std::move(config_home)) {}

tl::expected<void, std::string> LaunchAtLogin::enable() const {
  if (!executable_) return tl::make_unexpected(fmt::format("the executable's path: {}", executable_.error()));
  return platform::enable_autostart(*executable_, config_home_);
}

LaunchAtLoginExtension::LaunchAtLoginExtension(tl::expected<std::filesystem::path, std::string> executable)
    : executable_(std::move(executable)) {}

ShellResult<void> LaunchAtLoginExtension::initialise(AppHandle& app, const AppContext&) {
  app.manage(std::make_shared<LaunchAtLogin>(executable_, platform::default_config_home()));
  return {};
}

SingleInstanceExtension::SingleInstanceExtension(std::vector<std::string> launch_arguments,
                                                 SecondInstanceHandler on_second_instance)
    : launch_arguments_(std::move(launch_arguments)), on_second_instance_(std::move(on_second_instance)) {}

SingleInstanceExtension::~SingleInstanceExtension() {
  // Lets a delivering thread that waits for an application that never became ready end.
  if (hand_overs_) hand_overs_->close();
}

ShellResult<void> SingleInstanceExtension::initialise(AppHandle& app, const AppContext&) {
  auto runtime_dir = platform::default_runtime_dir();
  if (!runtime_dir) {
    log::warn(kShellLogTarget, "Single instance unavailable: {}", runtime_dir.error());
    return {};
  }
  std::error_code error;
  const auto working_directory = std::filesystem::current_path(error);
  auto instance =
      platform::SingleInstance::acquire(*runtime_dir, {launch_arguments_, working_directory.string()});
  if (!instance) {
    log::warn(kShellLogTarget, "Single instance unavailable: {}", instance.error());
    return {};
  }
  if (!*instance) end_process(0);  // handed over to the running instance
  instance_ = std::move(*instance);
  hand_overs_ = std::make_shared<HandOverGate>(
      [app = app.weak_from_this(), handler = on_second_instance_](platform::LaunchRequest request) {
        if (const auto handle = app.lock()) handler(*handle, std::move(request.args), std::move(request.cwd));
      });
  instance_->listen(
      [gate = hand_overs_](platform::LaunchRequest request) { gate->pass(std::move(request)); });
  return {};
}

void SingleInstanceExtension::on_ready(AppHandle&) {
  if (hand_overs_) hand_overs_->open();
}

void SingleInstanceExtension::on_exit(AppHandle&) {
  if (hand_overs_) hand_overs_->close();
  if (instance_) instance_->release();
}

DeepLinkExtension::DeepLinkExtension(std::vector<std::string> launch_arguments)
    : launch_arguments_(std::move(launch_arguments)) {}

ShellResult<void> DeepLinkExtension::initialise(AppHandle&, const AppContext& context) {
  auto settings = settings_of(context, "deep-link");
  if (!settings) return tl::unexpected(settings.error());
  auto schemes = string_list(**settings, "/desktop/schemes");
  if (!schemes) return tl::unexpected(ShellError{"deep-link: the desktop schemes are not a list of strings"});
  schemes_ = std::move(*schemes);
  return {};
}

void DeepLinkExtension::on_ready(AppHandle& app) {
  auto links = nlohmann::json::array();
  // The first argument is the program's path.
  for (std::size_t i = 1; i < launch_arguments_.size(); ++i) {
    const auto& argument = launch_arguments_[i];
    const bool is_link = std::ranges::any_of(
        schemes_, [&](const std::string& scheme) { return argument.starts_with(scheme + "://"); });
    if (is_link) links.push_back(argument);
  }
  if (links.empty()) return;
  // Storing a link's token waits for the secret store (an unlock prompt, a daemon that hangs),
  // which the main thread never does: the links reach their listeners on a task, as a later
  // launch's links do on the hand-over thread.
  spawn("deep-link", [app = app.weak_from_this(),
                      payload = links.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
    if (const auto handle = app.lock()) handle->emit(kDeepLinkEvent, payload);
  });
}

ShellResult<void> UpdaterExtension::initialise(AppHandle& app, const AppContext& context) {
  auto settings = settings_of(context, "updater");
  if (!settings) return tl::unexpected(settings.error());
  const auto& json = **settings;
  auto endpoints = string_list(json, "/endpoints");
  if (!endpoints || endpoints->empty()) {
    return tl::unexpected(ShellError{"updater: the endpoints are not a non-empty list of strings"});
  }
  if (!json.contains("pubkey") || !json.at("pubkey").is_string()) {
    return tl::unexpected(ShellError{"updater: the public key is not a string"});
  }
  app.manage(std::make_shared<UpdaterConfig>(
      UpdaterConfig{std::move(*endpoints), json.at("pubkey").get<std::string>()}));
  return {};
}

}  // namespace tolvin
