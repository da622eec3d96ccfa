// JSON-RPC 2.0 as MCP uses it: the error codes, sorting one decoded message into request,
// notification, response or invalid, and writing replies straight into a caller's buffer so a
// large result is encoded once. A request id goes back exactly as the client wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace harborvault::mcp::jsonrpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// A request id. A number keeps its source text: the reader turns -9223372036854775809 into a
// double and 1e999999 into infinity, and the client must still get back what it sent.
struct ID {
  json::Value value;   // null when there is none
  std::string number;  // the source text of a number that the reader could not hold exactly
  bool isNull() const { return value.is_null(); }
};

enum class Kind {
  Request,       // method and id: answered exactly once
  Notification,  // method without id: never answered
  Response,      // result or error for a request of ours: this server sends none, so it is dropped
  Invalid,       // answered with kInvalidRequest (id kept when it was usable, else null)
};

struct Message {
  Kind kind = Kind::Invalid;
  ID id;  // string or number for a request; null otherwise
  std::string method;
  json::Value params;   // object, array or null (absent)
  std::string problem;  // Invalid only: why, for the error text
};

// Sorts one parsed message strictly by JSON-RPC 2.0. Takes the value apart, so params are moved,
// not copied.
Message Classify(json::Value&& message);

// The source text of the last member of the top-level object in text whose key is key (in any
// letter case when foldCase is set). text must be valid JSON.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key, bool foldCase);

// Gives id its source text when the reader may have changed the number (see ID).
void KeepNumberText(ID& id, std::string_view message, bool foldCase);

// The id as compact JSON text: a key that tells 1 from "1" (cancellation looks calls up by it).
std::string IDKey(const json::Value& id);

void WriteID(json::Writer& w, const ID& id);

// Appends {"jsonrpc":"2.0","id":<id>,"result": — the caller writes the result, then EndResult. A
// null id is left out when leaveOutNull is set.
void BeginResult(std::string& out, const ID& id, bool leaveOutNull = false);
void EndResult(std::string& out);
// A whole error reply; a null data is left out.
void AppendError(std::string& out, const ID& id, std::int64_t code, std::string_view message,
                 const json::Value& data = nullptr, bool leaveOutNull = false);

}  // namespace harborvault::mcp::jsonrpc
