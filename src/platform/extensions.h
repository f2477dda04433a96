#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

// The shell's extensions that take their settings from the embedded configuration.
namespace tolvin {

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

// The updater's configured settings, registered as shared state for the update loop.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // placeholders; the update loop sets the real endpoint
  std::string pubkey;                  // base64 of the signing tool's public key file
};

class UpdaterExtension final : public Extension {
 public:
  ShellResult<void> initialise(AppHandle& app, const AppContext& context) override;
};

}  // namespace tolvin
