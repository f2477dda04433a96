#pragma once

#include <memory>
#include <string>
#include <vector>

#include "enrollment/cli.h"
#include "enrollment/install_values.h"
#include "platform/shell.h"

// The program's spine on the main thread: process entry, the application's assembly, the set-up
// hook and the run-event handler. Log target: tolvin_pellarine_lib.
//
// The application's cancellation token is the std::stop_source registered as shared state at the
// end of the set-up hook; an exit that proceeds cancels it.
namespace tolvin {

// Assembles the application and hands the main thread to the event loop; never returns.
[[noreturn]] void run();

// The shell builder with the install values registered, the extensions in their order and the
// set-up hook. `arguments` are the process's arguments, decoded, program path first.
AppBuilder base_builder(std::shared_ptr<InstallValueHolder> holder, InstallCommand command,
                        std::vector<std::string> arguments);

// Lets an exit request with a code proceed, after cancelling the application's token when it is
// registered; refuses every exit request without a code.
void on_run_event(AppHandle& app, RunEvent event);

// The single-instance hand-over: a later launch's links are emitted as deep-link events, one by
// one, and its install command is logged. Runs on a task thread.
void on_second_instance(AppHandle& app, std::vector<std::string> arguments, std::string working_directory);

// The set-up hook: run once on the main thread when the event loop is ready.
ShellResult<void> setup(AppHandle& app, const InstallCommand& command);

}  // namespace tolvin
