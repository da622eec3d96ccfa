// JSON-RPC 2.0 as MCP uses it: sorting one decoded message into request, notification, response
// or invalid, and writing replies straight into a caller's buffer so a large result is encoded once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace harborvault::mcp::jsonrpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

enum class Kind {
  Request,       // method and id: answered exactly once
  Notification,  // method without id: never answered
  Response,      // result or error for a request of ours: this server sends none, so it is dropped
  Invalid,       // answered with kInvalidRequest (id kept when it was usable, else null)
};

struct Message {
  Kind kind = Kind::Invalid;
  json::Value id;  // string or number for a request; null otherwise
  std::string method;
  json::Value params;   // object, array or null (absent)
  std::string problem;  // Invalid only: why, for the error text
};

// Sorts one parsed message. Takes the value apart, so params are moved, not copied.
Message Classify(json::Value&& message);

// The id as compact JSON text: a key that tells 1 from "1" (cancellation looks calls up by it).
std::string IDKey(const json::Value& id);

// Appends {"jsonrpc":"2.0","id":<id>,"result": — the caller writes the result, then EndResult.
void BeginResult(std::string& out, const json::Value& id);
void EndResult(std::string& out);
// A whole result reply around already encoded result text.
void AppendResult(std::string& out, const json::Value& id, std::string_view resultJSON);
// A whole error reply; an empty data is left out.
void AppendError(std::string& out, const json::Value& id, std::int64_t code, std::string_view message,
                 const json::Value& data = nullptr);

}  // namespace harborvault::mcp::jsonrpc
