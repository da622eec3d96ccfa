// The accept loop, the I/O threads and the stop-all registry of the HTTP engine.
#include "http/engine/listener.hpp"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "http/engine/connection.hpp"
#include "http/engine/wire.hpp"

namespace harborvault::http {
namespace {

// Errors that a busy machine clears up by itself; accepting goes on after a pause.
bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == net::error::try_again;
}

}  // namespace

// Members are built in their declared order, so opts is filled before workers and ioc read it. An
// ioThreads of 0 or less counts as 1.
ListenerState::ListenerState(ListenerOptions o, RequestHandler h, Logger l)
    : opts(std::move(o)),
      handler(std::move(h)),
      logger(std::move(l)),
      workers(util::NewWorkerPool(opts.workerThreads)),
      ioc(std::max(1, opts.ioThreads)),
      acceptStrand(net::make_strand(ioc)),
      acceptor(acceptStrand),
      acceptRetry(acceptStrand) {}

ListenerState::~ListenerState() {
  stopThreads();
  workers->Stop();
}

// The accept and retry handlers hold the listener's state by plain pointer: they live in its own
// I/O context, which dies with it, so a strong reference there would keep it alive for ever.
void ListenerState::doAccept() {
  acceptor.async_accept(net::make_strand(ioc), [self = this](const boost::system::error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void ListenerState::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  // An aborted accept or a closed acceptor means the listener is stopping: no new accept is armed,
  // which ends the loop.
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (transientAcceptError(ec)) {
      // Without the pause, a lack of descriptors could fail the next accept at once and spin the
      // thread.
      acceptRetry.expires_after(std::chrono::milliseconds(100));
      acceptRetry.async_wait([self = this](const boost::system::error_code& wec) {
        if (!wec) self->doAccept();
      });
      return;
    }
    // Any other error ends accepting for good, since doAccept is not called again; connections
    // already open go on.
    if (onFailure)
      onFailure(Error("accept tcp " + opts.host + ":" + std::to_string(port) + ": " + wire::ErrorText(ec)));
    return;
  }
  {
    // An accept can complete just before Shutdown closes the acceptor; its socket is closed here
    // and the loop ends.
    std::lock_guard lock(mu);
    if (shuttingDown) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // heartbeats and small replies go out at once
  std::make_shared<Connection>(*this, std::move(socket))->Run();
  doAccept();
}

// Can be called repeatedly: Stop and both destructors come here, and later calls find no threads
// left.
void ListenerState::stopThreads() {
  // Dropping the guard alone would let run() return only once nothing is pending; stop() makes it
  // return without waiting for that.
  work.reset();
  ioc.stop();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // cannot wait for itself; it ends as soon as this handler returns
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads.clear();
}

Result<std::shared_ptr<HttpListener>> HttpListener::Listen(ListenerOptions options, RequestHandler handler,
                                                           Logger logger) {
  auto st = std::make_shared<ListenerState>(std::move(options), std::move(handler), std::move(logger));
  const std::string address = st->opts.host + ":" + std::to_string(st->opts.port);
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) -> Error {
    return Error("listen tcp " + address + ": " + std::string(step) + ": " + wire::ErrorText(ec));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  std::string host = st->opts.host;
  // "[::1]" loses its brackets, since make_address expects "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    endpoint = tcp::endpoint(net::ip::address_v6::any(), st->opts.port);
  } else {
    net::ip::address addr = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(st->ioc);
      auto results = resolver.resolve(host, std::to_string(st->opts.port), ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      endpoint = results.begin()->endpoint();
      // "localhost" means 127.0.0.1 first, as clients that resolve it themselves mostly try.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          endpoint = entry.endpoint();
          break;
        }
      }
    } else {
      endpoint = tcp::endpoint(addr, st->opts.port);
    }
  }
  st->acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 interface instead
    endpoint = tcp::endpoint(net::ip::address_v4::any(), st->opts.port);
    ec.clear();
    st->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Lets the one IPv6 socket for an empty host take IPv4 clients too.
  if (endpoint.protocol() == tcp::v6() && host.empty()) st->acceptor.set_option(net::ip::v6_only(false), ec);
  st->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  st->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  st->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // With a configured port of 0 the system picks one, so the real number is read back from the
  // socket.
  st->port = st->acceptor.local_endpoint(ec).port();
  return std::shared_ptr<HttpListener>(new HttpListener(std::move(st)));
}

HttpListener::~HttpListener() {
  state->stopThreads();
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

std::uint16_t HttpListener::Port() const { return state->port; }

void HttpListener::Serve(std::function<void(Error)> onFailure) {
  state->onFailure = std::move(onFailure);
  // The guard keeps run() from returning while nothing is pending, as after a final accept error
  // with no connections open.
  state->work.emplace(state->ioc.get_executor());
  // Posted, so that the first accept starts on the acceptor's strand; it waits in the queue until
  // a thread below runs it.
  net::post(state->acceptStrand, [self = state.get()] { self->doAccept(); });
  for (int i = 0; i < std::max(1, state->opts.ioThreads); ++i) {
    state->threads.emplace_back([self = state.get()] {
      for (;;) {
        try {
          // After an exception run() may be called again without a restart; it returns normally
          // once the context is stopped.
          self->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not end the I/O thread and with it every connection.
          self->logger.Error("unexpected failure in HTTP server", {{"error", std::string_view(e.what())}});
        }
      }
    });
  }
}

Status HttpListener::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline, bool endStreams) {
  std::vector<std::shared_ptr<Connection>> current;
  {
    std::lock_guard lock(state->mu);
    state->shuttingDown = true;
    for (Connection* c : state->live) {
      // The registry's pointers do not own: lock() fails for a connection whose destruction has
      // begun, and that one is skipped. The copies keep the others alive until their Stop has been
      // called.
      if (auto sp = c->weak_from_this().lock()) current.push_back(std::move(sp));
    }
  }
  // Serve was not called or the threads have ended: nothing would run a posted handler, so the
  // acceptor is closed here.
  if (state->threads.empty()) {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  } else {
    // With threads running, the acceptor is closed on its own strand. Cancelling the retry timer
    // gives its handler an error, so it does not accept again.
    net::post(state->acceptStrand, [self = state.get()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      self->acceptRetry.cancel();
    });
  }
  // mu is free again here, so a connection that goes during its Stop can leave the registry.
  for (const auto& c : current) c->Stop(endStreams);
  current.clear();  // holding them would keep them alive
  std::unique_lock lock(state->mu);
  auto none = [&] { return state->live.empty(); };
  if (!deadline) {
    state->cv.wait(lock, none);
    return {};
  }
  // The registry is tested once more at the deadline, so one that empties just then still counts
  // as success. After a timeout the remaining connections stay open.
  if (!state->cv.wait_until(lock, *deadline, none)) return Error("context deadline exceeded");
  return {};
}

void HttpListener::Stop() { state->stopThreads(); }

std::size_t HttpListener::openConnections() const {
  std::lock_guard lock(state->mu);
  return state->live.size();
}

}  // namespace harborvault::http
