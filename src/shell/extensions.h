#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/single_instance.h"
#include "shell/shell.h"

// The shell's extensions, in the order the application adds them: log, launch at login, single
// instance, deep links, updater. Notifications are shown through the tray icon and need none.
namespace tolvin {

// Attaches the log back end: the log file in the application's log directory and standard output.
// Added first, so that every later line reaches both.
class LogExtension final : public Extension {
 public:
  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;
};

// Registers the application to start at login, pointing at the running executable. Shared state
// registered by LaunchAtLoginExtension; the set-up hook enables it on every start.
// An executable path that could not be read is reported by enable(), so that the program starts
// all the same.
class LaunchAtLogin {
 public:
  LaunchAtLogin(tl::expected<std::filesystem::path, std::string> executable,
                std::filesystem::path config_home);
  tl::expected<void, std::string> enable() const;

 private:
  tl::expected<std::filesystem::path, std::string> executable_;
  std::filesystem::path config_home_;
};

class LaunchAtLoginExtension final : public Extension {
 public:
  explicit LaunchAtLoginExtension(
      tl::expected<std::filesystem::path, std::string> executable = executable_path());
  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;

 private:
  tl::expected<std::filesystem::path, std::string> executable_;
};

// Called on the hand-over thread with a later launch's arguments (program path first) and working
// directory, for one launch after another.
using SecondInstanceHandler =
    std::function<void(AppHandle& app, std::vector<std::string> arguments, std::string working_directory)>;

class HandOverGate;

// One instance per user: a later launch hands its arguments over to the running instance and
// ends with code 0 during the build, before any set-up hook. When neither becoming the instance
// nor handing over works, the program goes on without listening. Hand-overs are accepted from
// the build on; those that arrive before the set-up hook has returned wait, and reach the handler
// in order once it has.
class SingleInstanceExtension final : public Extension {
 public:
  SingleInstanceExtension(std::vector<std::string> launch_arguments,
                          SecondInstanceHandler on_second_instance);
  ~SingleInstanceExtension() override;
  SingleInstanceExtension(const SingleInstanceExtension&) = delete;
  SingleInstanceExtension& operator=(const SingleInstanceExtension&) = delete;

  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;
  void on_ready(AppHandle& app) override;
  // Releases the instance before the process ends, so that a restarted program can take it over.
  void on_exit(AppHandle& app) override;

 private:
  std::vector<std::string> launch_arguments_;
  SecondInstanceHandler on_second_instance_;
  std::shared_ptr<HandOverGate> hand_overs_;
  std::unique_ptr<platform::SingleInstance> instance_;
};

// The event through which delivered links reach the application; its payload is a JSON list of
// the links.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Links of the configured schemes among the program's own arguments (the desktop starts the
// program with the link as an argument) are emitted as kDeepLinkEvent on the main thread once the
// set-up hook has subscribed to it. Links that reach a running instance come through the
// single-instance hand-over instead.
class DeepLinkExtension final : public Extension {
 public:
  explicit DeepLinkExtension(std::vector<std::string> launch_arguments);
  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;
  void on_ready(AppHandle& app) override;

 private:
  std::vector<std::string> launch_arguments_;
  std::vector<std::string> schemes_;
};

// The updater's configured settings, registered as shared state; the update loop makes its
// UpdaterBuilder (app/updater.h) from them.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // placeholders; the update loop sets the real endpoint
  std::string pubkey;                  // base64 of the signing tool's public key file
};

class UpdaterExtension final : public Extension {
 public:
  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;
};

}  // namespace tolvin
