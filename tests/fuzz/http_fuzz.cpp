// HTTP request handling without sockets: the input is what a client sends on a connection. The
// engine's parser reads it under the engine's limits and every request it yields goes through the
// routes of both network transports (health, Host and Origin checks, the bearer token, which the
// SSE side requires here, CORS, sessions, MCP messages). Every answer must be a real status with a head the wire writer
// can frame.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_tools.hpp"
#include "http/endpoint.hpp"
#include "http/engine/connection.hpp"
#include "http/engine/stream.hpp"
#include "http/engine/wire.hpp"
#include "http/sse_routes.hpp"

namespace {

using namespace harborvault;
namespace bhttp = boost::beast::http;

template <class Server>
std::shared_ptr<Server> WithTools(Result<std::shared_ptr<Server>> made, std::string token = "") {
  if (!made.ok() || !made.value()->UseTools(fuzz::EchoTools()).ok()) std::abort();
  if (!token.empty() && !made.value()->UseAuthToken(std::move(token)).ok()) std::abort();
  return made.value();
}

void Answer(http::TransportServer& server, http::HttpRequest req) {
  http::HttpResponse resp = server.route(req);
  if (resp.status < 100 || resp.status > 599) std::abort();
  (void)http::wire::ResponseHead(resp, resp.body.size(), {});
  // Nobody will read an event stream that opened: let its owner forget the client again.
  if (resp.stream) resp.stream->Closed(http::StreamEnd::ClientGone);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto endpoint = WithTools(http::NewHTTPTransportServer(std::nullopt, fuzz::QuietLogger()));
  static const auto sse = WithTools(http::NewSSETransportServer(std::nullopt, fuzz::QuietLogger()), "fuzz-token");
  boost::asio::const_buffer in(data, size);
  // Several requests may arrive on one connection; stop at the first the parser refuses.
  for (int requests = 0; requests < 8 && in.size() > 0; ++requests) {
    http::RequestParser parser;  // the engine's own, with its field-size refusal
    parser.header_limit(16 * 1024);
    parser.body_limit(1 << 20);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && in.size() > 0) {
      const std::size_t used = parser.put(in, ec);
      in += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) return 0;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    bhttp::request<bhttp::string_body> msg = parser.release();
    bhttp::request<bhttp::string_body> copy = msg;
    Answer(*endpoint, http::wire::ToRequest(msg, "127.0.0.1:40000"));
    Answer(*sse, http::wire::ToRequest(copy, "127.0.0.1:40000"));
  }
  return 0;
}
