#include "testutil/http_test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace harborvault::testutil {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;

// A P-256 key and a certificate for 127.0.0.1 signed by itself, valid from an hour ago for a day.
std::pair<KeyPtr, CertPtr> makeSelfSignedCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test key or certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients that verify an IP address look for it in this extension, as an address entry rather
  // than a DNS name.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) throw std::runtime_error("cannot make the certificate's address extension");
  // X509_add_ext stores a copy, so the original still has to be freed here.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  return {std::move(key), std::move(cert)};
}

}  // namespace

// Returns the first match. An absent header and an empty one both give "", so use HasHeader to
// tell them apart.
std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

// ---- Response ----

struct Response::State {
  std::function<bool(std::string_view)> writeRaw;  // false when the write failed
  std::function<void()> closeConnection;
  std::function<bool(std::chrono::milliseconds)> pause;
  bool head = false;  // answering a HEAD request: no body bytes
  bool started = false, bodyless = false, chunked = false, ended = false, closed = false, failed = false;
  // Empty unless Start was given a length; the serving loop compares it with sent.
  std::optional<std::uint64_t> length;
  // Counts body bytes only, without chunk framing, and stays 0 for bodyless answers.
  std::uint64_t sent = 0;
};

Response::Response(std::shared_ptr<State> state) : state(std::move(state)) {}
Response::~Response() = default;

// For a HEAD request this still announces the body's size, while Write drops the bytes.
void Response::Send(int status, std::string_view body, const HeaderList& headers) {
  Start(status, headers, body.size());
  Write(body);
}

// Only the first call has an effect. A given length is announced as Content-Length; without one
// the body goes out chunked, unless the answer may have no body.
void Response::Start(int status, const HeaderList& headers, std::optional<std::uint64_t> contentLength) {
  State& s = *state;
  if (s.started || s.closed) return;
  s.started = true;
  // HTTP gives these answers no body, so a client would take any bytes sent after the head for the
  // start of the next response.
  s.bodyless = s.head || status == 204 || status == 304 || (status >= 100 && status < 200);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)))) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (contentLength) {
    head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    s.length = contentLength;
  } else if (!s.bodyless) {
    head += "Transfer-Encoding: chunked\r\n";
    s.chunked = true;
  }
  head += "\r\n";
  if (!s.writeRaw(head)) s.failed = true;
}

bool Response::Write(std::string_view data) {
  State& s = *state;
  if (!s.started || s.closed || s.failed || s.ended) return false;
  // An empty write must not reach the chunked branch: a chunk of size zero marks the end of the
  // body. Bodyless answers report success, so handlers need no special case for HEAD.
  if (s.bodyless || data.empty()) return true;
  bool ok = true;
  if (s.chunked) {
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes of data give "1a" and a line break.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    ok = s.writeRaw(size) && s.writeRaw(data) && s.writeRaw("\r\n");
  } else {
    ok = s.writeRaw(data);
  }
  if (!ok) {
    s.failed = true;
    return false;
  }
  s.sent += data.size();
  return true;
}

void Response::End() {
  State& s = *state;
  if (!s.started || s.closed || s.failed || s.ended) return;
  s.ended = true;
  if (s.chunked && !s.writeRaw("0\r\n\r\n")) s.failed = true;
}

// Cuts the connection, even before Start, in which case the client gets no answer at all. Later
// Write calls return false.
void Response::Close() {
  State& s = *state;
  if (s.closed) return;
  s.closed = true;
  s.closeConnection();
}

bool Response::Pause(std::chrono::milliseconds d) { return state->pause(d); }

// ---- the server ----

struct HttpTestServer::Impl {
  Scheme scheme = Scheme::HTTP;
  net::io_context ioc;  // never run: every socket operation here is synchronous
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  std::string certificatePEM;
  unsigned short port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;                    // guarded by mu
  std::map<std::string, Handler> handlers;  // guarded by mu
  std::vector<ReceivedRequest> requests;    // guarded by mu
  std::vector<std::thread> connections;     // guarded by mu
  std::set<int> liveFds;                    // guarded by mu: connections Stop must cut

  void acceptLoop();
  void serve(tcp::socket socket);
  template <class Stream>
  void serveRequests(Stream& stream, int fd);
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // wait_for returns the predicate's value, so the result is true after the full pause and false
    // as soon as Stop begins.
    return !stopCv.wait_for(lock, d, [this] { return stopping; });
  }
};

void HttpTestServer::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    // Checking stopping and adding the thread happen under one lock, so no connection is added
    // once Stop has set the flag.
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
          ec == net::error::invalid_argument) {
        return;
      }
      continue;
    }
    connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void HttpTestServer::Impl::serve(tcp::socket socket) {
  // Read before the socket is moved into the TLS stream, which leaves the moved-from object
  // without it.
  int fd = socket.native_handle();
  {
    std::lock_guard<std::mutex> lock(mu);
    // A connection accepted just before Stop either sees the flag here or is in liveFds in time to
    // be cut.
    if (stopping) return;
    liveFds.insert(fd);
  }
  boost::system::error_code ec;
  if (scheme == Scheme::HTTPS) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) serveRequests(stream, fd);
    SSL_shutdown(stream.native_handle());  // send close_notify; never wait for the peer's
    std::lock_guard<std::mutex> lock(mu);
    liveFds.erase(fd);  // before the close, so that Stop never touches a reused descriptor
    stream.next_layer().close(ec);
  } else {
    serveRequests(socket, fd);
    // The lock is held across both erase and close, so Stop sees the descriptor either listed and
    // open or not listed.
    std::lock_guard<std::mutex> lock(mu);
    liveFds.erase(fd);
    socket.close(ec);
  }
}

template <class Stream>
void HttpTestServer::Impl::serveRequests(Stream& stream, int fd) {
  // Lives outside the loop because a read may already take in bytes of the next request on the
  // connection.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles one message, so each request needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    bhttp::read(stream, buffer, parser, ec);
    if (ec) return;
    const bhttp::request<bhttp::string_body>& msg = parser.get();

    ReceivedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Without a '?' find gives npos and the whole target is kept; "/a?b=1" gives "/a".
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the handler runs, so a test can see a request that is still being
      // answered.
      requests.push_back(req);
      // The handler is copied so that it runs without the lock; it may then pause or call the
      // server's own methods without deadlock.
      if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
    }

    auto state = std::make_shared<Response::State>();
    state->head = req.method == "HEAD";
    state->writeRaw = [&stream](std::string_view data) {
      boost::system::error_code wec;
      net::write(stream, net::buffer(data.data(), data.size()), wec);
      return !wec;
    };
    // Shuts down without closing: the socket object still owns the descriptor, and serve closes
    // it.
    state->closeConnection = [fd] { ::shutdown(fd, SHUT_RDWR); };
    state->pause = [this](std::chrono::milliseconds d) { return pause(d); };
    Response w(state);
    if (handler) {
      try {
        handler(req, w);
      } catch (...) {
        // A handler that throws (a failed ASSERT inside it, say) drops the connection; the test
        // then sees the client's error rather than a server thread ending the process.
        w.Close();
      }
    } else {
      w.Send(404, "404 page not found\n", {{"Content-Type", "text/plain; charset=utf-8"}});
    }
    if (!state->started && !state->closed) w.Send(500, "the handler wrote no answer\n");
    if (state->chunked && !state->ended) w.End();
    // The connection is reused only if the client can tell where the answer ended. With
    // Content-Length 10 and 4 bytes written, it is dropped, and the client sees a truncated body.
    bool complete = !state->closed && !state->failed &&
                    (state->bodyless || state->chunked || (state->length && state->sent == *state->length));
    if (!complete || !msg.keep_alive()) return;
  }
}

HttpTestServer::HttpTestServer(Scheme scheme) : impl(std::make_unique<Impl>()) {
  impl->scheme = scheme;
  if (scheme == Scheme::HTTPS) {
    auto [key, cert] = makeSelfSignedCertificate();
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    if (SSL_CTX_use_certificate(impl->tls->native_handle(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl->tls->native_handle(), key.get()) != 1) {
      throw std::runtime_error("cannot load the test certificate");
    }
    BioPtr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(mem.get(), cert.get());
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before mem is freed.
    long len = BIO_get_mem_data(mem.get(), &data);
    impl->certificatePEM.assign(data, static_cast<std::size_t>(len));
  }
  // Port 0 lets the system pick a free port; the real number is read back after the bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol());
  impl->acceptor.set_option(net::socket_base::reuse_address(true));
  impl->acceptor.bind(endpoint);
  impl->acceptor.listen();
  impl->port = impl->acceptor.local_endpoint().port();
  // Started last, because the thread uses the acceptor and TLS context at once. It holds a plain
  // pointer to Impl, which stays valid because the destructor joins through Stop.
  impl->acceptThread = std::thread([p = impl.get()] { p->acceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

void HttpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->stopping) return;
    impl->stopping = true;
    for (int fd : impl->liveFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl->stopCv.notify_all();
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(impl->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the connection threads are collected, so that the list can no longer grow.
  if (impl->acceptThread.joinable()) impl->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    threads.swap(impl->connections);
  }
  // Joined without the lock, since each connection thread needs it to finish. A handler still
  // running holds Stop up until it returns.
  for (std::thread& t : threads) t.join();
  boost::system::error_code ec;
  impl->acceptor.close(ec);
}

// Replaces an earlier handler for the path; a request that already copied the old one finishes
// with it. The path is matched without the query.
void HttpTestServer::Handle(std::string path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->handlers[std::move(path)] = std::move(handler);
}

std::string HttpTestServer::URL(std::string_view pathAndQuery) const {
  return std::string(impl->scheme == Scheme::HTTPS ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl->port) +
         std::string(pathAndQuery);
}

// Needs no lock: the port is set before the accept thread starts and never changes.
unsigned short HttpTestServer::Port() const { return impl->port; }

std::string HttpTestServer::CertificatePEM() const { return impl->certificatePEM; }

std::vector<ReceivedRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->requests;
}

std::size_t HttpTestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl->mu);
  return impl->requests.size();
}

// The handler owns its copies of body and headers and only reads them, so several connections can
// use it at once.
Handler HttpTestServer::Reply(int status, std::string body, HeaderList headers) {
  return [status, body = std::move(body), headers = std::move(headers)](const ReceivedRequest&, Response& w) {
    w.Send(status, body, headers);
  };
}

Handler HttpTestServer::RedirectTo(int status, std::string location) {
  return Reply(status, "moved to " + location + "\n", {{"Location", location}});
}

}  // namespace harborvault::testutil
