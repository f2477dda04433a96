#pragma once

#include <optional>
#include <string>

#include "runtime/guarded.h"

namespace tolvin {

// The pending values of an install command. Neither is empty nor has white space at its ends.
struct InstallValues {
  std::string enrollment_key;
  std::string user_email;

  bool operator==(const InstallValues&) const = default;
};

// At most one pending pair, set by an install command and taken by the next acquisition.
class InstallValueHolder {
 public:
  InstallValueHolder() = default;
  explicit InstallValueHolder(std::optional<InstallValues> pending);

  // Replaces any pair still pending.
  void set(InstallValues values);
  // The pending pair, leaving the holder empty.
  std::optional<InstallValues> take();

 private:
  Guarded<std::optional<InstallValues>> pending_;
};

}  // namespace tolvin
