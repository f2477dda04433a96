#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

// The one logging facade. A line has a level, a target (the module path, for example
// "tolvin_pellarine_lib::ping_scheduler") and a message; it is formatted only when some sink
// wants it.
namespace tolvin::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);

// The program's own targets: Debug and above. Everything else: Info and above.
inline constexpr std::string_view kLibraryTarget = "tolvin_pellarine_lib";
bool default_filter(Level level, std::string_view target);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() {}
};

// Sinks receive every line that passes default_filter. Adding and removing is thread-safe.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void flush();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace tolvin::log
