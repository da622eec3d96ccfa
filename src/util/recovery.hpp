// Runs a piece of work so that an exception escaping it does not bring the process down: it is
// caught, logged at Error ("panic recovered" with "panic" and "stack") and turned into an ordinary
// error "panic: ..." that still wraps a caught Error.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault {

class RecoveryHandler {
 public:
  explicit RecoveryHandler(Logger logger) : logger(std::move(logger)) {}

  // Returns what work returns, or on an escaped exception the converted error.
  Status Recover(const std::function<Status()>& work) const { return RecoverWithValue<void>(work); }

  // Returns what work returns, or on an escaped exception no value and the converted error.
  template <class T>
  Result<T> RecoverWithValue(const std::function<Result<T>()>& work) const {
    try {
      return work();
    } catch (abi::__forced_unwind&) {
      throw;  // a cancelled thread must keep unwinding; swallowing it aborts the process
    } catch (...) {
      return recovered(std::current_exception());
    }
  }

  // The conversion: text "panic: %s", an Error "panic: %w" (wrapping it), std::exception
  // "panic: <what()>", a number or bool "panic: <its value>", anything else
  // "panic: unknown exception".
  static Error panicToError(std::exception_ptr failure);

 private:
  // Logs the failure with the stack of the catching thread and converts it.
  Error recovered(std::exception_ptr failure) const;
  Logger logger;
};

std::shared_ptr<RecoveryHandler> NewRecoveryHandler(Logger logger);

}  // namespace harborvault
