#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>

namespace tolvin {

inline constexpr const char* kMachineIdPath = "/etc/machine-id";

// This machine's identifier for this application: an upper-case UUID derived from the systemd
// machine id with a keyed hash, stable across runs, or a description of why it is unavailable.
// The machine id itself is confidential and never leaves this function.
tl::expected<std::string, std::string> machine_id(
    const std::filesystem::path& machine_id_file = kMachineIdPath);

}  // namespace tolvin
