/*
 * Keeps at most one pending install-value pair under a lock: set overwrites whatever is pending,
 * and take hands it over and leaves nothing behind.
 */
#include "enrollment/install_values.h"

#include <utility>

namespace tolvin {
namespace {

const std::string kPoisoned = "install values mutex poisoned";

}  // namespace

InstallValueHolder::InstallValueHolder(std::optional<InstallValues> pending) : pending_(std::move(pending)) {}

void InstallValueHolder::set(InstallValues values) {
  *pending_.lock(kPoisoned) = std::move(values);
}

std::optional<InstallValues> InstallValueHolder::take() {
  return std::exchange(*pending_.lock(kPoisoned), std::nullopt);
}

}  // namespace tolvin
