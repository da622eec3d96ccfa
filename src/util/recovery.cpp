#include "util/recovery.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace harborvault {

namespace {

// What was thrown, as text for the log and the message; err is set when it was an Error, so that
// the converted error can keep wrapping it.
struct Failure {
  std::string text;
  std::optional<Error> err;
};

template <class N>
std::string numberText(N v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return "unknown number";
  return std::string(buf, r.ptr);
}

// C++ lets anything be thrown; every kind that has an obvious text form gets it, so that the
// message names the value as written at the throw ("throw 42" gives "panic: 42").
Failure describe(std::exception_ptr failure) {
  if (!failure) return {"unknown exception", std::nullopt};
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return {e.message(), e};
  } catch (const std::exception& e) {
    return {e.what(), std::nullopt};
  } catch (const char* s) {
    return {s ? s : "", std::nullopt};
  } catch (const std::string& s) {
    return {s, std::nullopt};
  } catch (std::string_view s) {
    return {std::string(s), std::nullopt};
  } catch (bool b) {
    return {b ? "true" : "false", std::nullopt};
  } catch (char c) {
    return {numberText(static_cast<int>(c)), std::nullopt};
  } catch (signed char c) {
    return {numberText(static_cast<int>(c)), std::nullopt};
  } catch (unsigned char c) {
    return {numberText(static_cast<unsigned>(c)), std::nullopt};
  } catch (short v) {
    return {numberText(v), std::nullopt};
  } catch (unsigned short v) {
    return {numberText(v), std::nullopt};
  } catch (int v) {
    return {numberText(v), std::nullopt};
  } catch (unsigned v) {
    return {numberText(v), std::nullopt};
  } catch (long v) {
    return {numberText(v), std::nullopt};
  } catch (unsigned long v) {
    return {numberText(v), std::nullopt};
  } catch (long long v) {
    return {numberText(v), std::nullopt};
  } catch (unsigned long long v) {
    return {numberText(v), std::nullopt};
  } catch (float v) {
    return {numberText(v), std::nullopt};
  } catch (double v) {
    return {numberText(v), std::nullopt};
  } catch (long double v) {
    return {numberText(static_cast<double>(v)), std::nullopt};
  } catch (...) {
    // The last resort of the conversion: a value of a type we cannot name has no text form.
    return {"unknown exception", std::nullopt};
  }
}

Error convert(Failure f) {
  if (f.err) return WrapKeepText("panic: " + f.text, std::move(*f.err));
  return Error("panic: " + f.text);
}

}  // namespace

Error RecoveryHandler::panicToError(std::exception_ptr failure) { return convert(describe(std::move(failure))); }

Error RecoveryHandler::recovered(std::exception_ptr failure) const {
  Failure f = describe(std::move(failure));
  // The throwing frames are gone once the exception is caught; the stack of the catching thread
  // still shows which call the failure came out of.
  std::string stack = CurrentStackTrace(1);
  logger.Error("panic recovered", {{"panic", f.text}, {"stack", stack}});
  return convert(std::move(f));
}

std::shared_ptr<RecoveryHandler> NewRecoveryHandler(Logger logger) {
  return std::make_shared<RecoveryHandler>(std::move(logger));
}

}  // namespace harborvault
