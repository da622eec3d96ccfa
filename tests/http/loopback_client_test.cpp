// The transport tests' HTTP client (loopback_client.hpp). It lives in a *_test.cpp file only so that
// the test binary's source glob compiles it; it holds no tests.
#include "loopback_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

namespace harborvault::testutil {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

struct LoopbackClient::Impl {
  explicit Impl(std::uint16_t port) : port(port) {}

  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::uint16_t port;
  bool connected = false;
  std::optional<bhttp::response_parser<bhttp::string_body>> streamParser;
  bool streamDone = false;
  bool cleanEnd = false;

  void run() {
    ioc.restart();
    ioc.run();
  }

  bool connect(std::chrono::milliseconds timeout, std::string& err) {
    if (connected) return true;
    buffer.clear();
    beast::error_code ec;
    stream.expires_after(timeout);
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) { ec = e; });
    run();
    if (ec) {
      err = "connect: " + ec.message();
      return false;
    }
    connected = true;
    return true;
  }

  bhttp::request<bhttp::string_body> build(std::string_view method, std::string_view target, const Headers& headers,
                                           std::string_view body) {
    bhttp::request<bhttp::string_body> req;
    bhttp::verb verb = bhttp::string_to_verb(method);
    if (verb == bhttp::verb::unknown) {
      req.method_string(method);
    } else {
      req.method(verb);
    }
    req.target(target);
    req.version(11);
    bool hasHost = false;
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, "Host")) hasHost = true;
      req.insert(k, v);
    }
    if (!hasHost) req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = std::string(body);
    if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
    return req;
  }

  void drop() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    connected = false;
  }
};

LoopbackClient::LoopbackClient(std::uint16_t port) : impl(std::make_unique<Impl>(port)) {}
LoopbackClient::~LoopbackClient() = default;

static void copyHeaders(const bhttp::fields& from, http::HeaderList& to) {
  for (const auto& f : from) to.Add(f.name_string(), f.value());
}

ClientResponse LoopbackClient::Send(std::string_view method, std::string_view target, const Headers& headers,
                                    std::string_view body, std::chrono::milliseconds timeout) {
  ClientResponse out;
  if (!impl->connect(timeout, out.error)) return out;
  auto req = impl->build(method, target, headers, body);
  beast::error_code ec;
  impl->stream.expires_after(timeout);
  bhttp::async_write(impl->stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  impl->run();
  if (ec) {
    out.error = "write: " + ec.message();
    impl->drop();
    return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  impl->stream.expires_after(timeout);
  bhttp::async_read(impl->stream, impl->buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
  impl->run();
  if (ec) {
    out.error = "read: " + ec.message();
    impl->drop();
    return out;
  }
  auto& res = parser.get();
  out.status = res.result_int();
  copyHeaders(res.base(), out.headers);
  out.body = std::move(res.body());
  if (!res.keep_alive()) impl->drop();
  return out;
}

ClientResponse LoopbackClient::OpenStream(std::string_view target, const Headers& headers,
                                          std::chrono::milliseconds timeout, std::string_view method,
                                          std::string_view body) {
  ClientResponse out;
  if (!impl->connect(timeout, out.error)) return out;
  auto req = impl->build(method, target, headers, body);
  beast::error_code ec;
  impl->stream.expires_after(timeout);
  bhttp::async_write(impl->stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
  impl->run();
  if (ec) {
    out.error = "write: " + ec.message();
    impl->drop();
    return out;
  }
  impl->streamParser.emplace();
  impl->streamParser->body_limit(boost::none);
  impl->streamDone = false;
  impl->cleanEnd = false;
  impl->stream.expires_after(timeout);
  bhttp::async_read_header(impl->stream, impl->buffer, *impl->streamParser,
                           [&](beast::error_code e, std::size_t) { ec = e; });
  impl->run();
  if (ec) {
    out.error = "read header: " + ec.message();
    impl->drop();
    impl->streamDone = true;
    return out;
  }
  auto& res = impl->streamParser->get();
  out.status = res.result_int();
  copyHeaders(res.base(), out.headers);
  if (!res.chunked() && res.has_content_length() && !impl->streamParser->is_done()) {
    // A plain answer (a refusal) rather than a stream: read its body by its length.
    bhttp::async_read(impl->stream, impl->buffer, *impl->streamParser,
                      [&](beast::error_code e, std::size_t) { ec = e; });
    impl->run();
  }
  if (impl->streamParser->is_done()) {
    out.body = res.body();
    impl->streamDone = true;
    impl->cleanEnd = true;
  }
  return out;
}

static bool readSome(LoopbackClient::Impl& impl, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  timedOut = false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    timedOut = true;
    return false;
  }
  beast::error_code ec;
  impl.stream.expires_after(left);
  bhttp::async_read_some(impl.stream, impl.buffer, *impl.streamParser,
                         [&](beast::error_code e, std::size_t) { ec = e; });
  impl.run();
  if (impl.streamParser->is_done()) {
    impl.streamDone = true;
    impl.cleanEnd = true;
    return false;
  }
  if (ec == beast::error::timeout) {
    timedOut = true;
    impl.connected = false;
    impl.streamDone = true;
    return false;
  }
  if (ec) {
    impl.streamDone = true;
    impl.drop();
    return false;
  }
  return true;
}

bool LoopbackClient::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  if (!impl->streamParser) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (impl->streamParser->get().body().find(needle) != std::string::npos) return true;
    if (impl->streamDone) return false;
    bool timedOut = false;
    readSome(*impl, deadline, timedOut);
    if (timedOut) return impl->streamParser->get().body().find(needle) != std::string::npos;
  }
}

bool LoopbackClient::ReadToEnd(std::chrono::milliseconds timeout) {
  if (!impl->streamParser) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl->streamDone) {
    bool timedOut = false;
    readSome(*impl, deadline, timedOut);
    if (timedOut) return false;
  }
  return true;
}

const std::string& LoopbackClient::StreamBody() const {
  static const std::string empty;
  return impl->streamParser ? impl->streamParser->get().body() : empty;
}

bool LoopbackClient::StreamEndedCleanly() const { return impl->cleanEnd; }

std::string LoopbackClient::SendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::string err;
  if (!impl->connect(timeout, err)) return {};
  beast::error_code ec;
  impl->stream.expires_after(timeout);
  net::async_write(impl->stream, net::buffer(bytes.data(), bytes.size()),
                   [&](beast::error_code e, std::size_t) { ec = e; });
  impl->run();
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  while (!ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::size_t n = 0;
    impl->stream.expires_after(left);
    impl->stream.async_read_some(net::buffer(chunk), [&](beast::error_code e, std::size_t k) {
      ec = e;
      n = k;
    });
    impl->run();
    got.append(chunk, n);
  }
  impl->drop();
  return got;
}

void LoopbackClient::Close() { impl->drop(); }

bool LoopbackClient::Connected() const { return impl->connected; }

std::string DescribeHeaders(const http::HeaderList& headers) {
  std::string out;
  for (const auto& [k, v] : headers.All()) out += k + ": " + v + "\n";
  return out;
}

}  // namespace harborvault::testutil
