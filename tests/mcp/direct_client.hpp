// Calls an MCP core directly, the way a transport does but without one: each message goes to
// Handle on the test's thread and the replies are collected as text.
#pragma once

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/core.hpp"

namespace harborvault::mcptest {

class CollectingSink final : public mcp::ReplySink {
 public:
  // Every reply also checks that the size the core measured is the size it wrote; a difference
  // would let a reply past the cap (and the fuzzing harness finds it this way too).
  Status Send(mcp::ReplyKind kind, std::size_t size, const std::function<void(json::Writer&)>& fill) override {
    std::string text;
    json::Writer w(text);
    fill(w);
    if (size != text.size()) {
      std::fprintf(stderr, "measured %zu bytes, wrote %zu: %.200s\n", size, text.size(), text.c_str());
      std::abort();
    }
    std::lock_guard lock(mu);
    replies.push_back(std::move(text));
    kinds.push_back(kind);
    return {};
  }
  // Notifications sent ahead of a reply (progress), kept apart from the replies.
  bool Notify(std::string message) override {
    std::lock_guard lock(mu);
    notes.push_back(std::move(message));
    return true;
  }
  std::vector<std::string> TakeNotes() {
    std::lock_guard lock(mu);
    return std::exchange(notes, {});
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    kinds.clear();
    return std::exchange(replies, {});
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return replies.size();
  }
  std::vector<mcp::ReplyKind> Kinds() {
    std::lock_guard lock(mu);
    return kinds;
  }

 private:
  std::mutex mu;
  std::vector<std::string> replies;
  std::vector<mcp::ReplyKind> kinds;
  std::vector<std::string> notes;
};

// One reply route into core; without workers every call is answered before Send returns.
class DirectClient {
 public:
  // client: the state shared with other routes of the same client; none gives one of its own.
  explicit DirectClient(std::shared_ptr<const mcp::Core> core, std::shared_ptr<util::WorkerPool> workers = nullptr,
                        std::shared_ptr<mcp::Client> client = nullptr)
      : core(std::move(core)),
        sink(std::make_shared<CollectingSink>()),
        route(std::make_shared<mcp::ReplyRoute>(sink, std::move(workers), std::move(client))) {}

  // The reply to text, or nothing when none came (a notification, a dropped response).
  std::optional<std::string> Send(std::string_view text) {
    core->Handle(text, route);
    std::vector<std::string> got = sink->Take();
    if (got.empty()) return std::nullopt;
    return got.back();
  }

  // A tools/call with arguments given as JSON text ("" for none), its reply parsed.
  boost::json::object Call(std::string_view tool, std::string_view argsJSON = "") {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(++lastID) +
                      R"(,"method":"tools/call","params":{"name":)" +
                      boost::json::serialize(boost::json::value(boost::json::string(tool)));
    if (!argsJSON.empty()) msg += std::string(R"(,"arguments":)") + std::string(argsJSON);
    msg += "}}";
    std::optional<std::string> reply = Send(msg);
    if (!reply) return {};
    return boost::json::parse(*reply).as_object();
  }

  std::shared_ptr<const mcp::Core> core;
  std::shared_ptr<CollectingSink> sink;
  std::shared_ptr<mcp::ReplyRoute> route;
  int lastID = 0;
};

}  // namespace harborvault::mcptest
