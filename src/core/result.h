#pragma once

#include <expected>

#include "core/app_error.h"

namespace zedevared_uzo {

// Every fallible operation of the native side returns Result<T>.
template <class T>
using Result = std::expected<T, AppError>;

// Result of an operation that yields no value.
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace zedevared_uzo

// Propagates the error of a Result-returning expression; evaluates to its value.
#define RZ_TRY(expr)                                                                      \
  ({                                                                                      \
    auto rz_try_result_ = (expr);                                                         \
    if (!rz_try_result_) return ::zedevared_uzo::fail(std::move(rz_try_result_.error())); \
    std::move(*rz_try_result_);                                                           \
  })

// Propagates the error of a Status-returning expression.
#define RZ_CHECK(expr)                                                                        \
  do {                                                                                        \
    auto rz_check_result_ = (expr);                                                           \
    if (!rz_check_result_) return ::zedevared_uzo::fail(std::move(rz_check_result_.error())); \
  } while (0)
