// The MCP core: one message and its reply route in, the reply (or none) out. It owns the protocol
// versions, the JSON-RPC error codes and envelopes, initialize, ping, tools/list, tools/call,
// logging/setLevel (with the log events it asks for), progress and notifications/cancelled; a Profile says how the
// stdio side and the network side differ. It has no sockets and no threads of its own: a tool call runs on the route's
// worker pool, or on the caller's thread when the route has none.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "mcp/profile.hpp"
#include "mcp/reply_route.hpp"
#include "mcp/schema_check.hpp"
#include "tools/tool.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/recovery.hpp"

namespace harborvault::mcp {

// Newest first: initialize answers the client's version when it is one of these.
inline constexpr std::array<std::string_view, 5> kProtocolVersions = {"2025-12-26", "2025-11-25", "2025-06-18",
                                                                      "2025-03-26", "2024-11-05"};

// The answer to a version this server does not speak (or to none, on the network side): the newest
// published revision that begins with initialize, which every current client accepts.
inline constexpr std::string_view kFallbackProtocolVersion = "2025-11-25";

// The client's version when this server speaks it, else kFallbackProtocolVersion.
std::string_view NegotiateProtocolVersion(std::string_view requested);

class Core : public std::enable_shared_from_this<Core> {
 public:
  // Refuses a tool set it cannot serve: an empty or repeated name, a handler missing, and under a
  // profile that checks arguments an input schema it cannot enforce or an output schema that is
  // not an object schema. Errors name the tool: "tool \"t\": ...".
  static Result<std::shared_ptr<const Core>> New(std::vector<tools::Tool> tools, Profile profile, Logger logger);

  // Answers one message, as received, through route's sink: at once, or for a tool call on route's
  // workers later.
  void Handle(std::string_view text, const std::shared_ptr<ReplyRoute>& route) const;

  // The same in two steps, for a transport that looks at the message first (sessions, 202 for
  // notifications). Read's error is the parse error's detail, for AnswerParseError.
  Result<jsonrpc::Message> Read(std::string_view text) const;
  void Handle(jsonrpc::Message message, const std::shared_ptr<ReplyRoute>& route) const;
  void AnswerParseError(std::string_view detail, ReplyRoute& route) const;

  const Profile& profile() const { return prof; }
  // The same tools under another profile (the modern one beside a side's own, say).
  Result<std::shared_ptr<const Core>> WithProfile(Profile profile) const;
  // The tool names in table order.
  std::vector<std::string> ToolNames() const;

  // One tool as this core serves it.
  struct Served {
    tools::Tool tool;
    std::shared_ptr<const Schema> input;  // set when the profile checks arguments
  };

 private:
  Core(Profile profile, Logger logger);

  void handleRequest(jsonrpc::Message& m, const std::shared_ptr<ReplyRoute>& route) const;
  void handleNotification(jsonrpc::Message& m, ReplyRoute& route) const;
  void initialize(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const;
  void listTools(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const;
  // A request of the 2026-07-28 revision (mcp/modern.hpp): its _meta first, then its method.
  void handleModernRequest(jsonrpc::Message& m, const std::shared_ptr<ReplyRoute>& route) const;
  void discover(const jsonrpc::ID& id, ReplyRoute& route) const;
  void setLogLevel(const jsonrpc::ID& id, const json::Value& params, ReplyRoute& route) const;
  void callTool(jsonrpc::ID id, json::Value params, const std::shared_ptr<ReplyRoute>& route) const;
  void runCall(const Served& tool, const std::shared_ptr<Client::Call>& call, const std::string& key,
               const jsonrpc::ID& id, json::Value arguments, ReplyRoute& route) const;
  void writeResult(const tools::Output& out, json::Writer& w) const;

  using Fill = std::function<void(json::Writer&)>;
  // Sends what fill writes when it fits the profile's reply cap and gives back nothing; otherwise
  // sends nothing and gives back its encoded size.
  std::optional<std::size_t> sendWithinCap(ReplyRoute& route, ReplyKind kind, const Fill& fill) const;
  // sendWithinCap, answering a reply over the cap with an internal error that names its size.
  void deliver(ReplyRoute& route, const jsonrpc::ID& id, ReplyKind kind, const Fill& fill) const;
  // "reply is N bytes once encoded, over the reply limit of M bytes; ..."
  std::string overReplyLimit(std::size_t size) const;

  void replyResult(ReplyRoute& route, const jsonrpc::ID& id, std::string_view result) const;
  void replyError(ReplyRoute& route, const jsonrpc::ID& id, std::int64_t code, std::string_view message,
                  const json::Value& data = nullptr) const;
  void replyToolError(ReplyRoute& route, const jsonrpc::ID& id, std::string_view message) const;

  const Profile prof;
  Logger logger;
  RecoveryHandler recovery;
  std::vector<std::shared_ptr<const Served>> served;  // table order
  std::unordered_map<std::string, std::shared_ptr<const Served>> byName;
  std::string listing;         // the whole tools/list result
  std::string compactListing;  // the same with compact schemas
  // How every result object begins: "{", or under the modern profile "{" with the members that
  // revision puts on every result and a comma, ready for the result's own members.
  std::string resultHead;
};

}  // namespace harborvault::mcp
