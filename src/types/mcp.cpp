/*
 * Builds JSON-RPC 2.0 replies for a request id, carrying either a result or an error but not both.
 */
#include "types/mcp.hpp"

namespace harborvault::types {

MCPResponse NewMCPResponse(json::Value id, json::Value result) {
  MCPResponse r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Result = std::move(result);
  return r;
}

MCPError NewMCPError(std::int64_t code, std::string message, json::Value data) {
  // Filled by position, so this depends on the member order of MCPError.
  return MCPError{code, std::move(message), std::move(data)};
}

MCPResponse NewMCPErrorResponse(json::Value id, std::int64_t code, std::string message, json::Value data) {
  MCPResponse r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Error = NewMCPError(code, std::move(message), std::move(data));
  return r;
}

}  // namespace harborvault::types
