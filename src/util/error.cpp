/*
 * Builds immutable error records and answers questions about them by walking the cause chain from
 * the outermost error inwards. Each wrapper stores its full text at construction, so message()
 * never has to walk the chain.
 */
#include "util/error.hpp"

namespace harborvault {

Error::Error(std::string message) : data(std::make_shared<const Data>(Data{std::move(message), nullptr, {}})) {}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A zero code tests false, so wrappers without one are skipped and the outermost nonzero code
    // wins.
    if (e->data->code) return e->data->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares record addresses: copies of an Error share one record and match, while two errors
    // built separately from the same text do not.
    if (e->data == target.data) return true;
  }
  return false;
}

bool Error::Is(std::errc condition) const {
  std::error_code ec = code();
  return ec && ec == std::make_error_condition(condition);
}

Error Wrap(std::string_view context, Error cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  // The code stays empty here; code() finds it through the cause.
  return Error(std::make_shared<const Error::Data>(
      Error::Data{std::move(msg), std::make_shared<const Error>(std::move(cause)), {}}));
}

Error Wrap(std::string_view context, std::error_code ec) { return Wrap(context, FromErrorCode(ec)); }

Error WrapKeepText(std::string message, Error cause) {
  return Error(std::make_shared<const Error::Data>(
      Error::Data{std::move(message), std::make_shared<const Error>(std::move(cause)), {}}));
}

namespace {
// Our messages are lower case; the C library capitalises its texts.
std::string systemText(std::error_code ec) {
  std::string text = ec.message();
  // A capital second letter marks an acronym, which keeps its case: "No such file" becomes "no
  // such file", but "RPC failed" would stay.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

Error FromErrorCode(std::error_code ec) {
  return Error(std::make_shared<const Error::Data>(Error::Data{systemText(ec), nullptr, ec}));
}

Error PathError(std::string_view op, std::string_view path, std::error_code ec) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += systemText(ec);
  return Error(std::make_shared<const Error::Data>(Error::Data{std::move(msg), nullptr, ec}));
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return PathError(op, path, std::error_code(err, std::generic_category()));
}

}  // namespace harborvault
