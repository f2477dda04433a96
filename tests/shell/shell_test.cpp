/*
 * Tests the shell's application model against HeadlessShell: typed shared state, named events, the
 * AppBuilder's order of extension and setup steps, run events with exit prevention, and the deep
 * link, launch-at-login, single-instance and updater extensions. A typical test configures an
 * AppBuilder and moves it into build_into with a shell and a loaded AppContext, which initialises
 * the extensions in order. start then runs the setup hook, each extension's on_ready and the
 * callback's ready event. exit and restart send ExitRequestedEvent to the callback and then
 * on_exit to the extensions. Tests that cross threads share a mutex and condition variable and
 * wait with time limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config/app_context.h"
#include "shell/extensions.h"
#include "shell/shell.h"
#include "support/headless_shell.h"

namespace tolvin {
namespace {

using ::testing::ElementsAre;
using testing::HeadlessShell;
using namespace std::chrono_literals;

// Loads the application context that each build needs; the value is moved out of the returned
// result.
AppContext context() {
  auto built = build_app_context();
  EXPECT_TRUE(built);
  return std::move(*built);
}

// A plain type used as the key for typed shared state.
struct Counter {
  int value;
};

// manage returns true only for the first value of a type and ignores the second, so the stored
// value stays 1; try_state returns nullptr both before registration and for a type never
// registered.
TEST(SharedState, FirstRegistrationWinsAndAbsenceIsToldApart) {
  auto shell = HeadlessShell::create();
  EXPECT_EQ(shell->try_state<Counter>(), nullptr);
  EXPECT_TRUE(shell->manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(shell->manage(std::make_shared<Counter>(Counter{2})));
  ASSERT_NE(shell->try_state<Counter>(), nullptr);
  EXPECT_EQ(shell->try_state<Counter>()->value, 1);
  EXPECT_EQ(shell->try_state<std::string>(), nullptr);
}

// Listeners run synchronously inside emit, on the emitting thread, in the order they were
// registered for each name; an emit made from inside a listener runs its own listeners at once, so
// "other ..." comes right after "second 1".
TEST(Events, ListenersRunInOrderInsideEmitOnTheEmittingThread) {
  auto shell = HeadlessShell::create();
  std::vector<std::string> heard;
  std::thread::id listener_thread;
  shell->listen("a", [&](std::string_view payload) {
    heard.push_back("first " + std::string(payload));
    listener_thread = std::this_thread::get_id();
  });
  shell->listen("b", [&](std::string_view payload) { heard.push_back("other " + std::string(payload)); });
  shell->listen("a", [&](std::string_view payload) {
    heard.push_back("second " + std::string(payload));
    if (payload == "1") shell->emit("b", "from a listener");
  });

  std::thread emitter([&] { shell->emit("a", "1"); });
  // The id is read before join, because a joined std::thread reports a default id.
  const auto emitter_id = emitter.get_id();
  emitter.join();
  EXPECT_EQ(listener_thread, emitter_id);
  EXPECT_THAT(heard, ElementsAre("first 1", "second 1", "other from a listener"));

  // Only checks that emitting a name with no listeners returns normally.
  shell->emit("nobody listens", "2");
}

// Appends its name and each lifecycle step to a shared log; with fails set, initialise logs and
// then returns an error, so the log shows how far the build got.
class RecordingExtension final : public Extension {
 public:
  RecordingExtension(std::string name, std::vector<std::string>& log, bool fails = false)
      : name_(std::move(name)), log_(log), fails_(fails) {}
  ShellResult<void> initialise(AppHandle&, const AppContext&) override {
    log_.push_back(name_ + " initialise");
    if (fails_) return tl::unexpected(ShellError{name_ + " failed"});
    return {};
  }
  void on_ready(AppHandle&) override { log_.push_back(name_ + " ready"); }
  void on_exit(AppHandle&) override { log_.push_back(name_ + " exit"); }

 private:
  std::string name_;
  // Refers to the test's vector, which must outlive the extension.
  std::vector<std::string>& log_;
  bool fails_;
};

// Turns a run event into log text: "ready", or "exit requested" followed by the code when there is
// one, so exit(3) gives "exit requested 3"; every event that is not a ReadyEvent is read as an
// ExitRequestedEvent.
std::string describe(const RunEvent& event) {
  if (std::holds_alternative<ReadyEvent>(event)) return "ready";
  const auto code = std::get<ExitRequestedEvent>(event).code();
  return code ? "exit requested " + std::to_string(*code) : "exit requested";
}

// build_into only initialises the extensions; start then runs the setup hook, each extension's
// on_ready in order and the callback's ready. The hook sees counter 1 because the second manage is
// ignored.
TEST(Builder, InitialisesExtensionsInOrderAndRunsTheSetupHookBeforeReady) {
  std::vector<std::string> log;
  auto shell = HeadlessShell::create();
  AppBuilder builder;
  builder.manage(std::make_shared<Counter>(Counter{1}))
      .manage(std::make_shared<Counter>(Counter{2}))
      .extension(std::make_unique<RecordingExtension>("log", log))
      .extension(std::make_unique<RecordingExtension>("single-instance", log))
      .setup([&](AppHandle& app) -> ShellResult<void> {
        log.push_back("setup sees counter " + std::to_string(app.try_state<Counter>()->value));
        return {};
      });
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  EXPECT_THAT(log, ElementsAre("log initialise", "single-instance initialise"));

  ASSERT_TRUE(shell->start([&](AppHandle&, RunEvent event) { log.push_back(describe(event)); }));
  EXPECT_THAT(log, ElementsAre("log initialise", "single-instance initialise", "setup sees counter 1",
                               "log ready", "single-instance ready", "ready"));

  log.clear();
  // exit sends the request to the callback first, then on_exit to each extension in registration
  // order, and records the code.
  shell->exit(3);
  EXPECT_THAT(log, ElementsAre("exit requested 3", "log exit", "single-instance exit"));
  EXPECT_EQ(shell->exit_code(), 3);
}

// The first failing initialise ends the build: its message becomes the build's error and the later
// extension is never initialised.
TEST(Builder, AFailingExtensionEndsTheBuild) {
  std::vector<std::string> log;
  AppBuilder builder;
  builder.extension(std::make_unique<RecordingExtension>("first", log, true))
      .extension(std::make_unique<RecordingExtension>("second", log));
  const auto built = std::move(builder).build_into(*HeadlessShell::create(), context());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "first failed");
  EXPECT_THAT(log, ElementsAre("first initialise"));
}

// start returns the setup hook's error, and neither the extension nor the callback gets ready.
TEST(Builder, AFailingSetupHookStopsBeforeReady) {
  std::vector<std::string> log;
  auto shell = HeadlessShell::create();
  AppBuilder builder;
  builder.extension(std::make_unique<RecordingExtension>("ext", log))
      .setup([](AppHandle&) -> ShellResult<void> { return tl::unexpected(ShellError{"no tray"}); });
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  const auto started = shell->start([&](AppHandle&, RunEvent event) { log.push_back(describe(event)); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "no tray");
  EXPECT_THAT(log, ElementsAre("ext initialise"));
}

// The callback prevents every exit request. A code-less request and exit(0) are both stopped and
// leave no exit code; restart reports code 2147483647 in its event, yet it goes ahead and leaves
// exit code 0.
TEST(RunEvents, AnExitRequestCanBePreventedExceptARestart) {
  auto shell = HeadlessShell::create();
  std::vector<std::string> seen;
  ASSERT_TRUE(shell->start([&](AppHandle&, RunEvent event) {
    seen.push_back(describe(event));
    if (auto* request = std::get_if<ExitRequestedEvent>(&event)) request->prevent_exit();
  }));
  EXPECT_FALSE(shell->request_exit_without_code());
  shell->exit(0);
  EXPECT_EQ(shell->exit_code(), std::nullopt);

  shell->restart();
  EXPECT_TRUE(shell->restarted());
  EXPECT_EQ(shell->exit_code(), 0);
  EXPECT_THAT(seen, ElementsAre("ready", "exit requested", "exit requested 0", "exit requested 2147483647"));
}

// Of the six arguments, only the two auth links reach the payload, as one JSON array in launch
// order; the first entry, the flag, the mixed-case scheme and the single-slash form are left out.
// Because the listener blocks, the test can check that start returned before the emit finished.
TEST(DeepLinkExtension, EmitsTheLinksAmongTheLaunchArgumentsOnceReadyWithoutHoldingUpTheStart) {
  auto shell = HeadlessShell::create();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> payloads;
  bool released = false;
  bool finished = false;
  AppBuilder builder;
  builder
      .extension(std::make_unique<DeepLinkExtension>(std::vector<std::string>{
          "tolvin-pellarine://program-path", "tolvin-pellarine://auth?token=a", "--flag",
          "Tolvin-Pellarine://x", "tolvin-pellarine:/y", "tolvin-pellarine://auth?token=b"}))
      .setup([&](AppHandle& app) -> ShellResult<void> {
        // A listener that waits, as storing a token waits for a secret store that asks to unlock.
        app.listen(std::string(kDeepLinkEvent), [&](std::string_view payload) {
          std::unique_lock lock(mutex);
          payloads.emplace_back(payload);
          changed.notify_all();
          // Holds the emitting thread for up to 10 s until the test sets released; wait_for
          // unlocks the mutex while it waits, so the test can read payloads.
          changed.wait_for(lock, 10s, [&] { return released; });
          finished = true;
          changed.notify_all();
        });
        return {};
      });
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  // start returns while the listener still blocks; if the emit ran inside start, this line would
  // only be reached after the 10 s wait ran out, and finished would already be true.
  ASSERT_TRUE(shell->start([](AppHandle&, RunEvent) {}));

  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !payloads.empty(); }));
  EXPECT_THAT(payloads,
              ElementsAre(R"(["tolvin-pellarine://auth?token=a","tolvin-pellarine://auth?token=b"])"));
  EXPECT_FALSE(finished) << "the start waited for the listener";
  released = true;
  changed.notify_all();
  // Waits until the listener is done, so it no longer touches these locals once the test returns.
  changed.wait(lock, [&] { return finished; });
}

// A single argument without the link scheme produces no emit at all, not even an empty array.
TEST(DeepLinkExtension, EmitsNothingWithoutLinks) {
  auto shell = HeadlessShell::create();
  int emitted = 0;
  shell->listen(std::string(kDeepLinkEvent), [&](std::string_view) { ++emitted; });
  AppBuilder builder;
  builder.extension(
      std::make_unique<DeepLinkExtension>(std::vector<std::string>{"/usr/bin/tolvin-pellarine"}));
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  ASSERT_TRUE(shell->start([](AppHandle&, RunEvent) {}));
  EXPECT_EQ(emitted, 0);
}

// The extension receives the failure to read the executable's path instead of a path. The build
// still succeeds and registers LaunchAtLogin, and enable returns that error prefixed with "the
// executable's path: ".
TEST(LaunchAtLoginExtension, AnUnreadableExecutablePathIsReportedByEnableNotByTheBuild) {
  auto shell = HeadlessShell::create();
  AppBuilder builder;
  builder.extension(std::make_unique<LaunchAtLoginExtension>(
      tl::make_unexpected(std::string("cannot read /proc/self/exe: No such file or directory"))));
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  const auto launch_at_login = shell->try_state<LaunchAtLogin>();
  ASSERT_NE(launch_at_login, nullptr);
  const auto enabled = launch_at_login->enable();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error(), "the executable's path: cannot read /proc/self/exe: No such file or directory");
}

// A later launch hands over its arguments while the setup hook is still running; the handler must
// be called exactly once, and only after the hook has returned.
TEST(SingleInstanceExtension, AHandOverDuringTheSetupHookIsDeliveredOnceAfterIt) {
  // XDG_RUNTIME_DIR is set to a private directory, so the instance and the later launch below both
  // use it and the user's real one is left alone.
  std::string runtime_dir = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(runtime_dir.data()), nullptr);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

  std::mutex mutex;
  std::condition_variable changed;
  bool setup_returned = false;
  std::vector<std::string> deliveries;
  auto shell = HeadlessShell::create();
  AppBuilder builder;
  builder
      .extension(std::make_unique<SingleInstanceExtension>(
          std::vector<std::string>{"prog"},
          [&](AppHandle&, std::vector<std::string> arguments, std::string) {
            std::lock_guard lock(mutex);
            deliveries.push_back(fmt::format("{} {}", arguments.back(),
                                             setup_returned ? "after the set-up hook" : "during it"));
            changed.notify_all();
          }))
      .setup([&](AppHandle&) -> ShellResult<void> {
        // A later launch hands over while the set-up hook still runs; the hook then takes its time.
        const auto handed = platform::SingleInstance::acquire(runtime_dir, {{"prog", "early"}, "/"});
        EXPECT_TRUE(handed && *handed == nullptr);
        std::unique_lock lock(mutex);
        // Waits up to 500 ms, so a delivery made while the hook is still running would be recorded
        // as "during it".
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return !deliveries.empty(); });
        setup_returned = true;
        return {};
      });
  ASSERT_TRUE(std::move(builder).build_into(*shell, context()));
  ASSERT_TRUE(shell->start([](AppHandle&, RunEvent) {}));
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !deliveries.empty(); }));
  }
  // A second delivery would arrive within this pause and make the list longer than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a second delivery would come now
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(deliveries, ElementsAre("early after the set-up hook"));
  }
  // exit releases the instance before its directory is removed.
  shell->exit(0);  // releases the instance
  std::filesystem::remove_all(runtime_dir);
}

TEST(UpdaterExtension, RegistersTheConfiguredSettings) {
  auto shell = HeadlessShell::create();
  auto app_context = context();
  AppBuilder builder;
  builder.extension(std::make_unique<UpdaterExtension>());
  ASSERT_TRUE(std::move(builder).build_into(*shell, app_context));
  // The extension must register an UpdaterConfig that carries the endpoints and pubkey from the
  // config's "updater" section.
  const auto settings = shell->try_state<UpdaterConfig>();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->endpoints, app_context.config.extensions.at("updater").at("endpoints"));
  EXPECT_EQ(settings->pubkey, app_context.config.extensions.at("updater").at("pubkey"));
}

TEST(UpdaterExtension, NeedsAnEndpoint) {
  auto app_context = context();
  // An empty endpoints array fails the build, and so does a config with no "updater" section at
  // all.
  app_context.config.extensions.at("updater").at("endpoints") = nlohmann::ordered_json::array();
  AppBuilder builder;
  builder.extension(std::make_unique<UpdaterExtension>());
  EXPECT_FALSE(std::move(builder).build_into(*HeadlessShell::create(), app_context));

  app_context.config.extensions.erase("updater");
  AppBuilder without_settings;
  without_settings.extension(std::make_unique<UpdaterExtension>());
  EXPECT_FALSE(std::move(without_settings).build_into(*HeadlessShell::create(), app_context));
}

}  // namespace
}  // namespace tolvin
