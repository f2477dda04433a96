#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "config/app_context.h"
#include "config/icon_pixels.h"

// The application shell: the one seam between the application's logic and the desktop. The logic
// talks to an AppHandle; the program runs on the Qt shell (AppBuilder::build), tests on a headless
// one (tests/support/headless_shell.h).
namespace tolvin {

class AppHandle;

// The log target of the shell's own lines.
inline constexpr std::string_view kShellLogTarget = "tolvin_shell";

struct ShellError {
  std::string message;
};

template <class T>
using ShellResult = tl::expected<T, ShellError>;

// ---- Run events: what the shell tells the run-event handler, on the main thread ----

// The event loop is running and the set-up hook has returned.
struct ReadyEvent {};

// Something asks the application to end. With a code: an exit (or restart) the application asked
// for. Without one: a request the shell raises of its own accord.
class ExitRequestedEvent {
 public:
  ExitRequestedEvent(std::optional<int> code, bool* prevented) : code_(code), prevented_(prevented) {}

  std::optional<int> code() const { return code_; }
  // Keeps the application running (ignored for a restart).
  void prevent_exit() { *prevented_ = true; }

 private:
  std::optional<int> code_;
  bool* prevented_;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent)>;

// The exit code of the exit request that a restart raises.
inline constexpr int kRestartExitCode = std::numeric_limits<int>::max();

// ---- Tray menu ----

// A text item of the tray menu. Its text and enabled state may be changed from any thread: the
// change is applied on the main thread while the caller waits (directly when already on it).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual void set_text(std::string_view text) = 0;
  virtual void set_enabled(bool enabled) = 0;
};

struct MenuSeparator {};
using MenuEntry = std::variant<std::shared_ptr<MenuItem>, MenuSeparator>;

// A menu; it keeps its items alive.
class Menu {
 public:
  virtual ~Menu() = default;
};

// Called on the main thread with the identifier of the clicked item.
using MenuEventHandler = std::function<void(AppHandle&, std::string_view item_id)>;

struct TrayIconOptions {
  RgbaImage icon;
  // A template image: only its alpha channel counts, drawn in the desktop's text colour.
  bool icon_is_template = false;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = false;
  std::string tooltip;
  MenuEventHandler on_menu_event;
};

// ---- Extensions ----

// A part of the shell that the builder initialises in the order it was added.
class Extension {
 public:
  virtual ~Extension() = default;
  // During the build, on the main thread. An error ends the build.
  virtual ShellResult<void> initialise(AppHandle& app, const AppContext& context) = 0;
  // On the main thread once the set-up hook has returned, before the Ready run event.
  virtual void on_ready(AppHandle&) {}
  // On the main thread when an exit proceeds, before the process ends.
  virtual void on_exit(AppHandle&) {}
};

using SetupHook = std::function<ShellResult<void>(AppHandle&)>;

// ---- The application handle ----

// Owned through shared pointers; a task that outlives its caller keeps a copy
// (shared_from_this()).
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle();
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // Shared state, one value per type. The first registration wins: a later one is dropped and
  // reported as false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::move(value));
  }
  // The registered value, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Events with a JSON text payload. Listeners of an event run in the order they were added,
  // inside `emit`, on the emitting thread. A listener is never removed.
  using Listener = std::function<void(std::string_view payload)>;
  void listen(std::string event, Listener listener);
  void emit(std::string_view event, std::string_view payload);

  // Asks the application to end with `code`; returns at once. The run-event handler sees the
  // request on the main thread; when it does not prevent it, the process ends with `code`.
  virtual void exit(int code) = 0;
  // An exit request with kRestartExitCode that cannot be prevented; then the program starts
  // again from the executable's path and this process ends with code 0. On the Qt shell it does
  // not return.
  virtual void restart() = 0;
  // Runs `task` on the main thread and waits for it; runs it directly when already there.
  virtual void run_on_main_thread(std::function<void()> task) = 0;

  // Tray: called on the main thread.
  virtual ShellResult<std::shared_ptr<MenuItem>> create_menu_item(std::string id, std::string text,
                                                                  bool enabled) = 0;
  virtual ShellResult<std::shared_ptr<Menu>> create_menu(std::vector<MenuEntry> entries) = 0;
  // The shell keeps the icon for the life of the application.
  virtual ShellResult<void> create_tray_icon(TrayIconOptions options) = 0;

  // A desktop notification: through the desktop's notification server whenever one runs, else
  // through the tray icon where the tray can show it; an error when neither can. From any thread.
  virtual ShellResult<void> show_notification(std::string_view title, std::string_view body) = 0;
  // Opens the link in the user's default browser; from any thread, without waiting for the
  // browser. `done` gets the outcome once it is known: on the calling thread when the browser
  // cannot be started, else possibly later and on another thread.
  using OpenUrlDone = std::function<void(ShellResult<void>)>;
  virtual void open_url(std::string_view url, OpenUrlDone done) = 0;

 protected:
  AppHandle() = default;

  // What every shell does when its event loop is ready: the set-up hook, each extension's ready
  // step, then the Ready run event. Stops at a failing set-up hook and returns its error.
  ShellResult<void> start(RunEventHandler handler);
  // Offers an exit request to the run-event handler; true when the exit proceeds.
  bool offer_exit_request(std::optional<int> code);
  // The extensions' exit steps, once an exit proceeds.
  void end_extensions();

 private:
  friend class AppBuilder;

  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state_erased(std::type_index type) const;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;

  std::mutex listeners_mutex_;
  std::multimap<std::string, std::shared_ptr<const Listener>, std::less<>> listeners_;

  // Set by the builder; used on the main thread only.
  std::vector<std::unique_ptr<Extension>> extensions_;
  SetupHook setup_hook_;
  RunEventHandler run_event_handler_;
};

// ---- Building and running ----

// Accessory: no Dock icon or task-bar entry. Linux desktops show none for a tray application
// anyway, so the policy changes nothing there.
enum class ActivationPolicy { Regular, Accessory };

// The built Qt application.
class App {
 public:
  AppHandle& handle() { return *handle_; }
  void set_activation_policy(ActivationPolicy policy);
  // Hands the main thread to the event loop; the process ends inside.
  [[noreturn]] void run(RunEventHandler handler);

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<AppHandle> handle_;
};

class AppBuilder {
 public:
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    state_.emplace_back(typeid(T), std::move(value));
    return *this;
  }
  AppBuilder& extension(std::unique_ptr<Extension> extension);
  AppBuilder& setup(SetupHook hook);

  // Creates the Qt application on the calling (main) thread, registers the state and initialises
  // the extensions in the order they were added.
  ShellResult<App> build(AppContext context) &&;
  // The same assembly on another shell (tests).
  ShellResult<void> build_into(AppHandle& shell, const AppContext& context) &&;

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state_;
  std::vector<std::unique_ptr<Extension>> extensions_;
  SetupHook setup_hook_;
};

// ---- The process ----

// The process's arguments as the operating system gave them (bytes, not yet decoded), program
// path first; read at the first call.
const std::vector<std::string>& process_arguments();

// The running executable's path, read at the first call (so before an update can replace the
// file), or why it cannot be read.
const tl::expected<std::filesystem::path, std::string>& executable_path();

// Writes `shown` over the process's own argument memory, so that other users read it in the
// process list instead: process_arguments() with secret bytes replaced, each argument of its
// original length (one of another length is left as it is). process_arguments() keeps them.
void conceal_process_arguments(const std::vector<std::string>& shown);

// Flushes the log and ends the process without running static destructors, which would pull
// shared objects from under task threads that are still running.
[[noreturn]] void end_process(int code);

// A start-up failure: the message to standard error, then the process ends with code 101.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace tolvin

template <>
struct fmt::formatter<tolvin::ShellError> : fmt::formatter<std::string_view> {
  auto format(const tolvin::ShellError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message, ctx);
  }
};
