// JSON-RPC envelope records of the network transports, and the MCP tool descriptor and call result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/schema.hpp"
#include "util/json.hpp"

namespace harborvault::types {

// NewMCPError fills this record by position, so reordering the members means changing that braced
// initialisation too.
struct MCPError {
  std::int64_t Code = 0;
  std::string Message;
  json::Value Data;
};
// The unnamed pointer only selects the overload by record type and is never read, so a null
// pointer will do.
constexpr auto jsonFields(const MCPError*) {
  using json::field;
  // Code and message are written whatever they hold, so a code of 0 still appears; only data is
  // left out when empty.
  return json::fields("MCPError", field("code", &MCPError::Code), field("message", &MCPError::Message),
                      field("data", &MCPError::Data, json::kOmitEmpty));
}

struct MCPRequest {
  std::string JSONRPC;
  json::Value ID;  // null: a notification, or a null id
  std::string Method;
  json::Value Params;
};
constexpr auto jsonFields(const MCPRequest*) {
  using json::field;
  return json::fields("MCPRequest", field("jsonrpc", &MCPRequest::JSONRPC),
                      field("id", &MCPRequest::ID, json::kOmitEmpty), field("method", &MCPRequest::Method),
                      field("params", &MCPRequest::Params, json::kOmitEmpty));
}

// A reply should hold either Result or Error. The type does not enforce this; the two response
// builders do, each setting one and leaving the other at its default.
struct MCPResponse {
  std::string JSONRPC;
  json::Value ID;
  json::Value Result;
  // Stays nullopt on success, so the reply then has no error member at all.
  std::optional<MCPError> Error;
};
constexpr auto jsonFields(const MCPResponse*) {
  using json::field;
  return json::fields(
      "MCPResponse", field("jsonrpc", &MCPResponse::JSONRPC), field("id", &MCPResponse::ID, json::kOmitEmpty),
      field("result", &MCPResponse::Result, json::kOmitEmpty), field("error", &MCPResponse::Error, json::kOmitEmpty));
}

struct MCPToolsListRequest {
  std::string Cursor;
  bool Compact = false;
};
constexpr auto jsonFields(const MCPToolsListRequest*) {
  using json::field;
  // Both members are left out at their defaults, so an empty cursor with Compact false is written
  // as {}.
  return json::fields("MCPToolsListRequest", field("cursor", &MCPToolsListRequest::Cursor, json::kOmitEmpty),
                      field("compact", &MCPToolsListRequest::Compact, json::kOmitEmpty));
}

struct MCPToolsCallRequest {
  std::string Name;
  json::Value Arguments;
};
constexpr auto jsonFields(const MCPToolsCallRequest*) {
  using json::field;
  return json::fields("MCPToolsCallRequest", field("name", &MCPToolsCallRequest::Name),
                      field("arguments", &MCPToolsCallRequest::Arguments, json::kOmitEmpty));
}

struct MCPInitializeRequest {
  std::string ProtocolVersion;
  json::Value Capabilities;
  json::Value ClientInfo;
};
constexpr auto jsonFields(const MCPInitializeRequest*) {
  using json::field;
  // The keys are camelCase, as the MCP standard spells them, unlike the snake_case keys of the
  // tool records.
  return json::fields("MCPInitializeRequest", field("protocolVersion", &MCPInitializeRequest::ProtocolVersion),
                      field("capabilities", &MCPInitializeRequest::Capabilities, json::kOmitEmpty),
                      field("clientInfo", &MCPInitializeRequest::ClientInfo, json::kOmitEmpty));
}

struct SSEMessage {
  std::string Event;
  std::string Data;
  std::string ID;
  std::int64_t Retry = 0;
};
constexpr auto jsonFields(const SSEMessage*) {
  using json::field;
  // Data is written even when empty, the rest only when set: Data "x" with everything else at its
  // default gives {"data":"x"}.
  return json::fields("SSEMessage", field("event", &SSEMessage::Event, json::kOmitEmpty),
                      field("data", &SSEMessage::Data), field("id", &SSEMessage::ID, json::kOmitEmpty),
                      field("retry", &SSEMessage::Retry, json::kOmitEmpty));
}

MCPResponse NewMCPResponse(json::Value id, json::Value result);
MCPError NewMCPError(std::int64_t code, std::string message, json::Value data);
MCPResponse NewMCPErrorResponse(json::Value id, std::int64_t code, std::string message, json::Value data);

// The MCP standard's tool descriptor, as far as this program fills it.
struct Tool {
  std::string Name;
  std::string Description;
  JSONSchema InputSchema;
  json::Value OutputSchema;  // null: none published
};

struct TextContent {
  // Type comes first, so TextContent{"hello"} would set the type to hello and leave Text empty;
  // assign Text by name or give both values.
  std::string Type = "text";
  std::string Text;
};
constexpr auto jsonFields(const TextContent*) {
  using json::field;
  return json::fields("TextContent", field("type", &TextContent::Type), field("text", &TextContent::Text));
}

// The MCP standard's tool call result.
struct CallToolResult {
  std::vector<TextContent> Content;
  bool IsError = false;
  json::Value StructuredContent;
};
constexpr auto jsonFields(const CallToolResult*) {
  using json::field;
  // Content is written even when the list is empty, as []; isError appears only when true, so a
  // successful result has no such member.
  return json::fields("CallToolResult", field("content", &CallToolResult::Content),
                      field("structuredContent", &CallToolResult::StructuredContent, json::kOmitEmpty),
                      field("isError", &CallToolResult::IsError, json::kOmitEmpty));
}

}  // namespace harborvault::types
