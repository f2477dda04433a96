/*
 * Drives the private session's gnome-keyring daemon over D-Bus for tests: synchronous call
 * wrappers on one session connection kept open for the whole process, locking and unlocking the
 * login keyring with a fixed password, and replacing the daemon process. call() turns any D-Bus
 * error into a non-fatal test failure and returns null, and the caller owns the reply it returns.
 * restart_keyring_daemon ends the current owner of the Secret Service name and waits on a pidfd
 * until it is gone, spawns a new daemon that is sent SIGTERM when its parent dies, and polls until
 * the name has an owner again.
 */
#include "support/keyring_daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

namespace tolvin::testing {
namespace {

// The session helper's empty line: gnome-keyring keeps the newline as the password.
constexpr std::string_view kLoginPassword = "\n";
// gnome-keyring's own interface, used by call_with_password for methods that take the password
// directly.
constexpr const char* kKeyringInterface = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";

// Kept open: the keyring daemon ends a session when the connection that opened it closes.
GDBusConnection* session_bus() {
  // A function-local static: the connection is made on the first call and shared by every later
  // one; it is null if the session bus cannot be reached.
  static GDBusConnection* const bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

GVariant* bytes(std::string_view data) {
  // A floating GVariant of type "ay" with 1-byte elements, taken over by the g_variant_new call
  // that it is passed to.
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

bool secrets_name_has_owner() {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kSecrets));
  gboolean owned = FALSE;
  // No reply counts as not owned.
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  if (reply != nullptr) g_variant_unref(reply);
  return owned;
}

void die_with_parent(gpointer /*unused*/) {
  // Runs in the child between fork and exec, so the daemon gets SIGTERM when its parent dies.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

void end_keyring_daemon() {
  const pid_t pid = keyring_daemon_pid();
  ASSERT_GT(pid, 0);
  // A pidfd becomes readable when the process ends, which lets this wait for a process that is not
  // this one's child.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  pollfd ended{pidfd, POLLIN, 0};
  // Waits at most 10 seconds for the daemon to end.
  ASSERT_EQ(poll(&ended, 1, 10'000), 1) << "the keyring daemon did not end";
  close(pidfd);
}

}  // namespace

GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(session_bus(), destination, path, interface, method, arguments, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // The message is streamed only when the expectation fails, that is when error is non-null.
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  return reply;
}

GVariant* call_secrets(const char* interface, const char* method, GVariant* arguments) {
  return call(kSecrets, "/org/freedesktop/secrets", interface, method, arguments);
}

GVariant* call_with_password(const char* method, GVariant* first_argument) {
  GVariant* opened = call_secrets("org.freedesktop.Secret.Service", "OpenSession",
                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (opened == nullptr) return nullptr;
  const char* session = nullptr;
  // OpenSession with the "plain" algorithm returns its output and the session path; the output is
  // skipped, and session points into opened, so opened must stay alive until the secret is built.
  g_variant_get(opened, "(v&o)", nullptr, &session);
  // A Secret Service secret: the session, empty parameters as "plain" needs, the password as the
  // value, and its content type.
  GVariant* secret = g_variant_new("(o@ay@ays)", session, bytes(""), bytes(kLoginPassword), "text/plain");
  GVariant* reply =
      call_secrets(kKeyringInterface, method, g_variant_new("(@*@(oayays))", first_argument, secret));
  // Released only after the call, since session points into it.
  g_variant_unref(opened);
  return reply;
}

void lock_login_keyring() {
  const char* paths[] = {kLoginKeyring};
  GVariant* reply = call_secrets("org.freedesktop.Secret.Service", "Lock",
                                 g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (reply != nullptr) g_variant_unref(reply);
}

void unlock_login_keyring() {
  // Unlocks the login collection with the fixed password through gnome-keyring's interface, so no
  // prompt appears.
  GVariant* reply = call_with_password("UnlockWithMasterPassword", g_variant_new_object_path(kLoginKeyring));
  if (reply != nullptr) g_variant_unref(reply);
}

pid_t keyring_daemon_pid() {
  // Asks the bus for the process id of the name's current owner; 0 when the call fails, for
  // instance when no process owns the name.
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets));
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

void restart_keyring_daemon(LoginKeyring state) {
  // The old daemon ends first, so that the new one can take the Secret Service name.
  end_keyring_daemon();
  std::vector<const char*> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  // --unlock reads the login password from standard input.
  if (state == LoginKeyring::Unlocked) argv.push_back("--unlock");
  // g_subprocess_launcher_spawnv needs a null-terminated argv.
  argv.push_back(nullptr);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
  g_subprocess_launcher_set_child_setup(launcher, die_with_parent, nullptr, nullptr);
  GError* error = nullptr;
  GSubprocess* daemon = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  ASSERT_NE(daemon, nullptr) << error->message;
  GOutputStream* input = g_subprocess_get_stdin_pipe(daemon);
  if (state == LoginKeyring::Unlocked) {
    ASSERT_TRUE(g_output_stream_write_all(input, kLoginPassword.data(), kLoginPassword.size(), nullptr,
                                          nullptr, nullptr));
  }
  // Standard input is closed in both states, after the password when one was written.
  ASSERT_TRUE(g_output_stream_close(input, nullptr, nullptr));
  // Drops only this process's handle; the daemon itself keeps running.
  g_object_unref(daemon);  // it keeps running

  // As the session helper does: wait until the new daemon owns the name, briefly.
  for (int tries = 0; !secrets_name_has_owner(); ++tries) {
    // 200 tries with 50 ms between them allow about 10 seconds.
    ASSERT_LT(tries, 200) << "the new keyring daemon did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tolvin::testing
