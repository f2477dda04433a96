#pragma once

#include <tl/expected.hpp>

namespace tolvin {

struct AppError;

// Every fallible operation of the program's own returns its value or an AppError.
template <class T>
using Result = tl::expected<T, AppError>;

}  // namespace tolvin
