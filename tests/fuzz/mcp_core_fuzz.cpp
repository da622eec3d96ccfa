// The MCP core, message in and reply out, on both sides' profiles. Each input is a conversation:
// its lines are handled in order on one reply route, so initialize, calls and cancellations meet.
// Every reply must be one JSON-RPC object.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../mcp/direct_client.hpp"
#include "fuzz_tools.hpp"
#include "mcp/profile.hpp"

namespace {

using namespace harborvault;

std::shared_ptr<const mcp::Core> MakeCore(mcp::Profile profile) {
  auto core = mcp::Core::New(fuzz::EchoTools(), std::move(profile), fuzz::QuietLogger());
  if (!core.ok()) std::abort();
  return core.value();
}

void CheckReply(const std::string& reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) std::abort();
  const boost::json::value* version = v.as_object().if_contains("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto stdioCore = MakeCore(mcp::StdioProfile("fuzz"));
  static const auto networkCore = MakeCore(mcp::NetworkProfile());
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& core : {stdioCore, networkCore}) {
    mcptest::DirectClient client(core);
    std::string_view rest = input;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      core->Handle(line, client.route);
      for (const std::string& reply : client.sink->Take()) CheckReply(reply);
    }
  }
  return 0;
}
