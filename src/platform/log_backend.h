#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/log.h"

// The log back end: every line of the log facade goes to a log file and to standard output as
// "[2026-12-16][12:00:00][target][INFO] message" (UTC). Each line goes to the file in one write;
// one cut short (a full disk) is finished before the next is written. Before a write would take a non-empty
// log file past its size limit, the file is renamed to "tolvin-pellarine_<date>_<time>.log" and
// only the newest rotated files are kept.
namespace tolvin::platform {

inline constexpr std::string_view kLogFileName = "tolvin-pellarine.log";

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed. Called first
// thing at start: a file opened while one is closed would become that stream (the log file as
// standard output would get every line twice).
void open_closed_standard_streams();

// $XDG_STATE_HOME/com.tolvin.pellarine/logs, by default ~/.local/state/com.tolvin.pellarine/logs.
std::filesystem::path default_log_dir();

// The rotating log file in `dir` (created owner-only when missing) alone, without standard output.
tl::expected<std::shared_ptr<log::Sink>, std::string> make_log_file_sink(const std::filesystem::path& dir,
                                                                         std::uintmax_t max_file_bytes,
                                                                         std::size_t kept_rotated);

// Attaches the log file and standard output to the facade. When the file cannot be opened, lines
// go to standard output only, and the first of them says why.
void install_log_backend(const std::filesystem::path& dir, std::uintmax_t max_file_bytes = 5'000'000,
                         std::size_t kept_rotated = 3);

}  // namespace tolvin::platform
