#include "shell/dbus_context.h"

#include <glib.h>
#include <poll.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "shell/shell.h"

namespace tolvin {
namespace {

// Sources dispatched in one go before Qt's own events get their turn again.
constexpr int kRoundsPerTurn = 16;

// Dispatches a GLib main context from Qt's event loop on the main thread: the context's
// descriptors are watched by socket notifiers and its next timeout by a timer, and whenever one
// of them fires, and each time before Qt's loop waits, the context runs what is ready. The turn
// before each wait matters: a source attached on the owning thread itself (an idle callback of
// libdbusmenu after a text change) does not wake the context.
class ContextDispatcher {
 public:
  explicit ContextDispatcher(GMainContext* context) : context_(context) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // GLib's timeouts are in milliseconds
    QObject::connect(&timer_, &QTimer::timeout, [this] { turn(); });
  }

  void turn() {
    // A callback that runs a nested Qt loop: the context goes on once the callback has returned.
    if (turning_) return;
    turning_ = true;
    for (int round = 0;; ++round) {
      gint priority = 0;
      g_main_context_prepare(context_, &priority);
      const gint timeout = query(priority);
      for (auto& descriptor : descriptors_) descriptor.revents = 0;
      ::poll(reinterpret_cast<pollfd*>(descriptors_.data()), descriptors_.size(), 0);
      if (!g_main_context_check(context_, priority, descriptors_.data(),
                                static_cast<gint>(descriptors_.size()))) {
        watch(timeout);
        break;
      }
      g_main_context_dispatch(context_);
      if (round + 1 == kRoundsPerTurn) {
        timer_.start(0);  // more is ready: go on after Qt's pending events
        break;
      }
    }
    turning_ = false;
  }

 private:
  // The descriptors to watch until the context has something to do, and the longest wait.
  gint query(gint priority) {
    gint timeout = -1;
    for (;;) {
      const gint wanted = g_main_context_query(context_, priority, &timeout, descriptors_.data(),
                                               static_cast<gint>(descriptors_.size()));
      const bool fits = static_cast<std::size_t>(wanted) <= descriptors_.size();
      descriptors_.resize(static_cast<std::size_t>(wanted));
      if (fits) return timeout;
    }
  }

  void watch(gint timeout) {
    std::map<std::pair<int, QSocketNotifier::Type>, std::unique_ptr<QSocketNotifier>> watched;
    const auto watch_for = [&](int descriptor, QSocketNotifier::Type type) {
      // One notifier per descriptor and kind: Qt refuses a second.
      if (!watched.contains({descriptor, type})) watched.emplace(keep(descriptor, type));
    };
    for (const auto& descriptor : descriptors_) {
      if ((descriptor.events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR)) != 0)
        watch_for(descriptor.fd, QSocketNotifier::Read);
      if ((descriptor.events & G_IO_OUT) != 0) watch_for(descriptor.fd, QSocketNotifier::Write);
    }
    // A notifier no longer wanted may be the one whose signal runs this turn: deleted later.
    for (auto& [key, notifier] : notifiers_) {
      notifier->setEnabled(false);
      notifier.release()->deleteLater();
    }
    notifiers_ = std::move(watched);
    if (timeout >= 0) {
      timer_.start(timeout);
    } else {
      timer_.stop();
    }
  }

  // The notifier of this descriptor and kind: the one there is, or a new one.
  std::pair<std::pair<int, QSocketNotifier::Type>, std::unique_ptr<QSocketNotifier>> keep(
      int descriptor, QSocketNotifier::Type type) {
    const std::pair key{descriptor, type};
    if (auto found = notifiers_.find(key); found != notifiers_.end()) {
      auto notifier = std::move(found->second);
      notifiers_.erase(found);
      return {key, std::move(notifier)};
    }
    auto notifier = std::make_unique<QSocketNotifier>(descriptor, type);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { turn(); });
    return {key, std::move(notifier)};
  }

  GMainContext* context_;
  std::vector<GPollFD> descriptors_;
  std::map<std::pair<int, QSocketNotifier::Type>, std::unique_ptr<QSocketNotifier>> notifiers_;
  QTimer timer_;
  bool turning_ = false;
};

bool qt_runs_glib() {
  const auto* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
  return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

std::string glib_error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

GMainContext* dbus_main_context() {
  return g_main_context_default();
}

void dispatch_dbus_context_in_qt_loop() {
  static ContextDispatcher* dispatcher = nullptr;
  if (dispatcher != nullptr || qt_runs_glib()) return;
  // Held for good: GLib wakes a context's poll for a source attached from another thread (a D-Bus
  // reply) only while some thread owns the context.
  if (!g_main_context_acquire(dbus_main_context())) {
    log::warn(kShellLogTarget, "GLib's main context is run by another thread; the tray may not answer");
    return;
  }
  log::debug(kShellLogTarget, "Qt's event loop dispatches GLib's main context");
  // Lives as long as the event loop: the process ends without tearing it down.
  dispatcher = new ContextDispatcher(dbus_main_context());
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   [] { dispatcher->turn(); });
}

}  // namespace tolvin
