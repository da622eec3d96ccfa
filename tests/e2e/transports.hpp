// Tool calls to the built binary the same way over standard input and output and over the HTTP
// endpoint (a JSON reply or an event stream), for the tests that hold both transports to one promise.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.hpp"
#include "testutil/raw_client.hpp"

namespace harborvault::e2e {

namespace fs = std::filesystem;
namespace bj = boost::json;

// What a tool call answered, the same way for both transports.
struct Answer {
  std::size_t bytes = 0;  // the reply's encoded size
  bool failed = false;    // stdio: an isError result; HTTP: a JSON-RPC error
  std::string message;    // the failure's text
  bj::object record;      // the result's record (stdio: structuredContent; HTTP: the parsed text)
  bool hasRecord = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // The server process.
  virtual pid_t Pid() const = 0;
  // Calls tool with arguments (a JSON object's text).
  virtual Answer Call(const std::string& tool, const std::string& args) = 0;
};

inline std::string callMessage(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

class StdioTransport final : public Transport {
 public:
  StdioTransport(const fs::path& box, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-sandbox", box.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child = Spawn(args);
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})");
    line();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~StdioTransport() override {
    CloseFd(child.in);
    Wait(child);
    CloseFd(child.out);
    CloseFd(child.err);
  }

  pid_t Pid() const override { return child.pid; }

  Answer Call(const std::string& tool, const std::string& args) override {
    send(callMessage(++id, tool, args));
    std::string text = line();
    Answer a;
    a.bytes = text.size();
    bj::value v = bj::parse(text);
    const bj::object& result = v.at("result").as_object();
    if (const bj::value* e = result.if_contains("isError"); e && e->as_bool()) {
      a.failed = true;
      a.message = result.at("content").at(0).at("text").as_string();
      return a;
    }
    if (const bj::value* s = result.if_contains("structuredContent")) {
      a.record = s->as_object();
      a.hasRecord = true;
      // The text item carries the same record.
      EXPECT_EQ(bj::parse(result.at("content").at(0).at("text").as_string()), *s);
    }
    return a;
  }

 private:
  void send(const std::string& msg) { WriteAll(child.in, msg + "\n"); }
  // The next line on the output (no notifications are sent to this client).
  std::string line() {
    for (;;) {
      if (std::size_t nl = pending.find('\n', scanned); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        scanned = 0;
        return l;
      }
      scanned = pending.size();
      pollfd p{child.out, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return {};
      char buf[1 << 16];
      ssize_t n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  Child child;
  std::string pending;
  std::size_t scanned = 0;
  int id = 0;
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(const fs::path& box, const std::vector<std::string>& extra, bool events) : events(events) {
    const std::string started = "\"starting HTTP transport server\"";
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
      port = FreePort();
      std::vector<std::string> args = {"-sandbox", box.string(), "-transport=http", "-http-disable-session",
                                       "-http-port=" + std::to_string(port)};
      args.insert(args.end(), extra.begin(), extra.end());
      child = Spawn(args);
      std::string err;
      ReadUntil(child.err, started, err);
      ready = err.find(started) != std::string::npos;
      if (!ready) stop();
    }
    // Drained all along: the server logs every request, and a full pipe would stall it.
    if (!ready) return;
    drain = std::thread([fd = child.err] { ReadAll(fd, std::chrono::minutes(10)); });
    client = std::make_unique<testutil::RawClient>(port);
  }
  ~HttpTransport() override {
    client.reset();
    stop();
    if (drain.joinable()) drain.join();  // ends with the server's standard error
    CloseFd(child.err);
  }

  pid_t Pid() const override { return child.pid; }

  Answer Call(const std::string& tool, const std::string& args) override {
    if (!client) return Answer{.failed = true, .message = "server did not start"};
    const std::string body = callMessage(++id, tool, args);
    // A server started with a token in its environment wants it back.
    const char* token = std::getenv("HARBORVAULT_AUTH_TOKEN");
    const std::string auth =
        token != nullptr && *token != '\0' ? "\r\nAuthorization: Bearer " + std::string(token) : "";
    std::string req =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + auth +
        "\r\nContent-Type: application/json\r\nAccept: " + (events ? "text/event-stream" : "application/json") +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Answer a;
    // One connection for every call: a refused reply must leave it serving.
    EXPECT_TRUE(client->Write(req));
    if (!client->ReadUntil("\r\n\r\n", std::chrono::seconds(60))) {
      ADD_FAILURE() << "no answer head";
      return a;
    }
    std::string& in = client->received;
    std::size_t headEnd = in.find("\r\n\r\n") + 4;
    std::string head = in.substr(0, headEnd);
    std::size_t cl = head.find("Content-Length: ");
    std::string text;
    if (cl != std::string::npos) {
      std::size_t length = std::stoul(head.substr(cl + 16));
      if (!client->ReadAtLeast(headEnd + length, std::chrono::seconds(60))) {
        ADD_FAILURE() << "answer cut short: " << head;
        return a;
      }
      text = in.substr(headEnd, length);
      in.erase(0, headEnd + length);
    } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      // A call still running when its request was answered: its events stream in, the reply last,
      // and the connection closes after the stream.
      if (!client->ReadUntil("\r\n0\r\n\r\n", std::chrono::seconds(60))) {
        ADD_FAILURE() << "stream cut short: " << head;
        return a;
      }
      for (std::size_t at = headEnd;;) {
        std::size_t eol = in.find("\r\n", at);
        std::size_t size = std::stoul(in.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        text += in.substr(eol + 2, size);
        at = eol + 2 + size + 2;
      }
      client = std::make_unique<testutil::RawClient>(port);
    } else {
      ADD_FAILURE() << head;
      return a;
    }
    if (head.find("text/event-stream") != std::string::npos) {
      // A priming event, then the reply as the last event.
      EXPECT_EQ(text.substr(0, 4), "id: ");
      EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
      std::size_t data = text.rfind("\ndata: ");
      EXPECT_NE(data, std::string::npos) << text;
      text = text.substr(data + 7, text.size() - data - 9);
    }
    a.bytes = text.size();
    bj::value v = bj::parse(text);
    if (const bj::value* e = v.as_object().if_contains("error")) {
      a.failed = true;
      a.message = e->at("message").as_string();
      return a;
    }
    a.record = bj::parse(v.at("result").at("content").at(0).at("text").as_string()).as_object();
    a.hasRecord = true;
    return a;
  }

  bool ready = false;

 private:
  void stop() {
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    Wait(child);
    CloseFd(child.in);
    CloseFd(child.out);
    if (!drain.joinable()) CloseFd(child.err);
    child.pid = -1;  // err stays open for the drain, closed once it has ended
  }

  const bool events;
  Child child;
  std::uint16_t port = 0;
  std::thread drain;
  std::unique_ptr<testutil::RawClient> client;
  int id = 0;
};

}  // namespace harborvault::e2e
