// The floor for the HTTP figures: a Beast server on 127.0.0.1 that answers every POST with one
// fixed MCP tools/call reply and does no other work (no parsing of the JSON, no sessions, no tools).
// bench/http_wrk/run.sh measures harborvault against it in the same run.
//   null_server [port] [io threads]     port 0 picks a free one; prints "listening on <port>"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

// Accepts connections on loopback and runs each as a chain of asynchronous steps: read a request,
// write the answer, read again, until an error occurs or the connection is not to be kept alive.
// The Listener gives each accepted socket a Session on its own strand, and the pending handlers
// hold shared pointers that keep both objects alive. A POST is answered with this constant,
// another method with 405.
const std::string kReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"/tmp/sandbox"}],"isError":false}})";

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  void Run() {
    // Moves the first read onto the connection's strand. shared_from_this needs an owning
    // shared_ptr, so Run is called after make_shared and cannot be called from the constructor.
    net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->read(); });
  }

 private:
  void read() {
    // Drops the previous request's fields and body before the next is parsed. The buffer is left
    // alone, as it may already hold bytes of a following request.
    req = {};
    bhttp::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }
  void answer() {
    res = {};
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::post) {
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, "application/json");
      res.body() = kReply;
    } else {
      res.result(bhttp::status::method_not_allowed);
    }
    // Sets Content-Length from the body, so it must follow the body assignment; a keep-alive
    // client needs it to find the end of the answer.
    res.prepare_payload();
    bhttp::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res.keep_alive()) return self->close();
      self->read();
    });
  }
  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  // A member, not a local, because async_write uses it until its handler runs.
  bhttp::response<bhttp::string_body> res;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::endpoint at) : ioc(ioc), acceptor(net::make_strand(ioc)) {
    acceptor.open(at.protocol());
    // Must be set before bind to have effect; it allows a restart on a port whose old connections
    // are still in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(net::socket_base::max_listen_connections);
  }
  unsigned short Port() const { return acceptor.local_endpoint().port(); }
  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(s))->Run();
      }
      // An accept handles one connection, so it is armed again here, also after an error.
      self->Accept();
    });
  }

 private:
  net::io_context& ioc;
  tcp::acceptor acceptor;
};

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
  // atoi gives 0 for text that is not a number, and max raises that to one thread.
  const int threads = std::max(1, argc > 2 ? std::atoi(argv[2]) : 2);
  net::io_context ioc(threads);
  auto listener = std::make_shared<Listener>(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  listener->Accept();
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::printf("listening on %u\n", listener->Port());
  // Output to a pipe is fully buffered, so without the flush a script waiting for the port would
  // see nothing.
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also runs the context: 2 threads means one in the pool.
  // ioc.stop() makes these run calls return, and the joins follow.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
