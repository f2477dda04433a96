#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// The gnome-keyring daemon of a private session (tests/support/with-secret-service.sh): calls to
// it that never prompt, and control of the daemon process itself. Failures fail the test.
namespace tolvin::testing {

inline constexpr const char* kSecrets = "org.freedesktop.secrets";
inline constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

// Calls a method of a D-Bus object on the test's own session connection; null on an error.
GVariant* call(const char* destination, const char* path, const char* interface, const char* method,
               GVariant* arguments);
// Calls a method of the keyring daemon's service object.
GVariant* call_secrets(const char* interface, const char* method, GVariant* arguments);
// Calls one of gnome-keyring's own methods that take the login password, so that nothing prompts
// (the Secret Service's Unlock and CreateCollection would ask the user).
GVariant* call_with_password(const char* method, GVariant* first_argument);

void lock_login_keyring();
void unlock_login_keyring();

// The process that owns the Secret Service name now.
pid_t keyring_daemon_pid();

enum class LoginKeyring { Unlocked, Locked };
// Ends the keyring daemon and starts a new one on the same files; with `Locked` it loads the
// login keyring from disk without unlocking it, as after a login that does not unlock it. The
// new daemon serves the rest of this process and ends with it.
void restart_keyring_daemon(LoginKeyring state);

}  // namespace tolvin::testing
