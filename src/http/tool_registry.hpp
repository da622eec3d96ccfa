// The name-keyed table of tools that the HTTP and SSE transports serve: descriptors for tools/list
// and handlers for tools/call. Every call runs under a RecoveryHandler once SetLogger was called.
// The lock covers map access only, never a running handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/mcp.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/recovery.hpp"

namespace harborvault::http {

// Called with the call's token and its arguments exactly as decoded (null when absent). Returns a
// result, nothing (nullopt), or an error.
using ToolHandler =
    std::function<Result<std::optional<types::CallToolResult>>(const CallContext&, const json::Value&)>;

class ToolRegistry {
 public:
  void SetLogger(Logger logger);
  // A second registration under the same name replaces both descriptor and handler.
  void RegisterTool(std::shared_ptr<const types::Tool> tool, ToolHandler handler);
  // "tool not found: %s", the handler's error unchanged, or "panic: ..." for an escaped exception.
  // No lock is held while the handler runs. Handlers are typed, so a result of a kind other than
  // CallToolResult cannot come back and needs no error of its own.
  Result<std::optional<types::CallToolResult>> CallTool(const CallContext& ctx, const std::string& name,
                                                       const json::Value& arguments) const;
  // The registry's own shared descriptors, in no particular order.
  std::vector<std::shared_ptr<const types::Tool>> ListTools() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, ToolHandler> handlers;
  std::unordered_map<std::string, std::shared_ptr<const types::Tool>> tools;
  std::shared_ptr<const RecoveryHandler> recoveryHandler;
};

// Empty, and without recovery until SetLogger is called.
std::shared_ptr<ToolRegistry> NewToolRegistry();

}  // namespace harborvault::http
