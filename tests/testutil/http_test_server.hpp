// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: plain or TLS (with a
// self-signed certificate for 127.0.0.1 made when the server starts), one handler per exact path,
// and a record of every request received. Each connection is served on its own thread; handlers
// run there and may write slowly, chunked, or less than they declared.
//
//   HttpTestServer server;                       // or HttpTestServer(HttpTestServer::Scheme::HTTPS)
//   server.Handle("/file", HttpTestServer::Reply(200, "hello", {{"Content-Type", "text/plain"}}));
//   server.Handle("/old", HttpTestServer::RedirectTo(302, "/file"));
//   server.Handle("/slow", [](const ReceivedRequest&, Response& w) {
//     w.Start(200);                               // no length: chunked
//     while (w.Write("x") && w.Pause(std::chrono::milliseconds(100))) {}
//   });
//   ... server.URL("/file") ... server.Requests() ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harborvault::testutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HeaderList headers;  // names exactly as sent, in order
  std::string body;    // decoded (a chunked body joined)

  // The first value of a header, names compared without case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How a handler answers: Send once; or Start, any number of Write, then End; Close drops the
// connection at any point (for example after fewer bytes than the declared length). A handler that
// writes nothing gets a 500; a chunked body that is not ended is ended for it.
class Response {
 public:
  void Send(int status, std::string_view body = {}, const HeaderList& headers = {});
  // Status line and headers. With contentLength the body follows as it is; without, chunked.
  void Start(int status, const HeaderList& headers = {}, std::optional<std::uint64_t> contentLength = std::nullopt);
  // False once the client has gone or the server is stopping.
  bool Write(std::string_view data);
  void End();
  void Close();
  // Waits for d, less if the server stops meanwhile; false when it is stopping.
  bool Pause(std::chrono::milliseconds d);

  // Made by the server for each request; the state is the connection and what was written so far.
  struct State;
  explicit Response(std::shared_ptr<State> state);
  ~Response();
  std::shared_ptr<State> state;
};

using Handler = std::function<void(const ReceivedRequest&, Response&)>;

class HttpTestServer {
 public:
  enum class Scheme { HTTP, HTTPS };

  // Listens on 127.0.0.1 on a free port at once.
  explicit HttpTestServer(Scheme scheme = Scheme::HTTP);
  ~HttpTestServer();  // Stop
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // The handler of one exact path (query ignored); unknown paths answer 404.
  void Handle(std::string path, Handler handler);
  // "http://127.0.0.1:<port><pathAndQuery>" (https for a TLS server).
  std::string URL(std::string_view pathAndQuery = "/") const;
  unsigned short Port() const;
  // The server's certificate in PEM form, for a client that should trust it.
  std::string CertificatePEM() const;
  std::vector<ReceivedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Closes the listener and every connection, wakes paused handlers and waits for them.
  void Stop();

  // A complete answer with a Content-Length.
  static Handler Reply(int status, std::string body = {}, HeaderList headers = {});
  // A redirect answer (with a short body) to the given Location.
  static Handler RedirectTo(int status, std::string location);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace harborvault::testutil
