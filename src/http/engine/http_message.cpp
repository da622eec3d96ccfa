/*
 * Keeps header fields as a plain list searched without regard to ASCII case, builds the plain-text
 * refusal on top of it, and passes a late answer from its maker to whoever waits for it. For the
 * last, Give and WhenGiven share one mutex: the first to come stores its half, the second takes
 * that half out and makes the call.
 */
#include "http/engine/http_message.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace harborvault::http {

std::string_view HeaderList::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (json::equalFoldASCII(k, name)) return v;
  }
  return {};
}

bool HeaderList::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return json::equalFoldASCII(f.first, name); });
}

void HeaderList::Set(std::string_view name, std::string_view value) {
  // Deleting first folds duplicates into one field, which moves to the end of the list.
  Del(name);
  fields.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Add(std::string_view name, std::string_view value) {
  fields.emplace_back(std::string(name), std::string(value));
}

void HeaderList::Del(std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return json::equalFoldASCII(f.first, name); });
}

void writePlainError(HttpResponse& w, unsigned status, std::string_view message) {
  // The length is computed when the answer is written; one set earlier would be wrong now.
  w.headers.Del("Content-Length");
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
  w.stream.reset();
}

void LaterAnswer::Give(HttpResponse resp) {
  std::function<void(HttpResponse)> deliver;
  {
    std::lock_guard lock(mu);
    if (!deliverTo) {
      given = std::move(resp);
      return;
    }
    // Taken out under the lock but called after it, so the callback does not run with mu held.
    deliver = std::move(deliverTo);
  }
  deliver(std::move(resp));
}

void LaterAnswer::WhenGiven(std::function<void(HttpResponse)> deliver) {
  std::optional<HttpResponse> ready;
  {
    std::lock_guard lock(mu);
    if (!given) {
      deliverTo = std::move(deliver);
      return;
    }
    ready = std::move(given);
  }
  deliver(std::move(*ready));
}

}  // namespace harborvault::http
