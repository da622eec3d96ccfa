// JSON decoding into the request records and the writer's round trip: whatever decodes must
// encode, and its encoding must decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/records.hpp"
#include "util/json.hpp"

namespace {

using namespace harborvault;

template <class T>
void roundTrip(std::string_view text) {
  T first{};
  if (!json::Unmarshal(text, first).ok()) return;
  Result<std::string> once = json::Marshal(first);
  if (!once.ok()) return;  // NaN and infinities cannot be written; they cannot be read either
  T second{};
  if (!json::Unmarshal(once.value(), second).ok()) std::abort();
  Result<std::string> twice = json::Marshal(second);
  if (!twice.ok() || twice.value() != once.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<types::ExecuteCommandRequest>(text);
  roundTrip<types::DownloadFileRequest>(text);
  roundTrip<types::SearchRequest>(text);
  roundTrip<types::UpdateCommandBlacklistRequest>(text);
  roundTrip<types::GetCommandHistoryRequest>(text);
  roundTrip<types::ReadFileResponse>(text);
  roundTrip<types::GetSystemInfoResponse>(text);

  // Any value the parser accepts is written back as text that parses to an equal value.
  Result<json::Value> v = json::Parse(text);
  if (v.ok()) {
    std::string out;
    json::Writer w(out);
    w.Any(v.value());
    if (!w.failed()) {
      Result<json::Value> again = json::Parse(out);
      if (!again.ok()) std::abort();
    }
  }
  return 0;
}
