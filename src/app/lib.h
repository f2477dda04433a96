#pragma once

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "enrollment/cli.h"
#include "enrollment/install_values.h"
#include "runtime/watch.h"
#include "service/models.h"
#include "service/services.h"
#include "shell/shell.h"

// The program's spine: process entry, the application's assembly, the set-up hook with the
// start-up task, delivered links and the second-launch hand-over, and the run-event handler.
// Log target: tolvin_pellarine_lib.
//
// The application's cancellation token is the std::stop_source registered as shared state at the
// end of the set-up hook; an exit that proceeds cancels it.
namespace tolvin {

// Assembles the application and hands the main thread to the event loop; never returns.
[[noreturn]] void run();

// The process's arguments as other users may see them in the process list: without an install
// command's secrets (mask_install_secrets) and without the query and fragment (where a sign-in
// link carries its token) of any link of the program's scheme (whatever the case of its letters, with or
// without "//"). Every argument keeps its length.
std::vector<std::string> shown_arguments(std::vector<std::string> arguments);

// The shell builder with the install values registered, the extensions in their order and the
// set-up hook. `arguments` are the process's arguments, decoded, program path first.
AppBuilder base_builder(std::shared_ptr<InstallValueHolder> holder, InstallCommand command,
                        std::vector<std::string> arguments);

// Lets an exit request with a code proceed, after cancelling the application's token when it is
// registered; refuses every exit request without a code.
void on_run_event(AppHandle& app, RunEvent event);

// The single-instance hand-over, on a task thread: a later launch's links are emitted as
// deep-link events one by one, then its install command is logged and a complete one is passed
// on to enrollment.
void on_second_instance(AppHandle& app, std::vector<std::string> arguments, std::string working_directory);

// The set-up hook: run once on the main thread when the event loop is ready. Registers the
// credential store, builds the tray, enables launch at login and starts the background work.
ShellResult<void> setup(AppHandle& app, const InstallCommand& command);

// What the background work is given beyond the shell: the service clients and the tray's
// renderer. The set-up hook registers the program's own; a test registers its fakes before it
// (the first registration wins).
struct BackgroundWiring {
  std::function<std::shared_ptr<PingClient>()> ping_client;
  std::function<std::shared_ptr<TokenIssuanceClient>()> token_issuer;
  std::function<void(Watch<AppState>::Receiver)> start_renderer;

  // Clients of the real service (app_url("")) and the tray's reactive renderer.
  static BackgroundWiring of_this_program();
};

// ---- Delivered links ----

// The listener of kDeepLinkEvent: its payload is a JSON list of links or a single link; anything
// else is dropped without a word.
void on_deep_link_event(AppHandle& app, std::string_view payload);

// Stores a sign-in link's token as the legacy token, pings when the scheduler exists and starts
// an acquisition. Every outcome is logged, the token only masked.
void handle_deep_link(AppHandle& app, std::string_view link);

// The token of a "tolvin-pellarine://auth?token=..." link, or why the link is refused.
tl::expected<std::string, std::string> parse_deep_link_token(std::string_view link);

}  // namespace tolvin
