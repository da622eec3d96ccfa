#include "http/tool_registry.hpp"

#include <mutex>
#include <utility>

namespace harborvault::http {

std::shared_ptr<ToolRegistry> NewToolRegistry() { return std::make_shared<ToolRegistry>(); }

void ToolRegistry::SetLogger(Logger logger) {
  auto handler = NewRecoveryHandler(std::move(logger));
  std::unique_lock lock(mu);
  recoveryHandler = std::move(handler);
}

void ToolRegistry::RegisterTool(std::shared_ptr<const types::Tool> tool, ToolHandler handler) {
  if (!tool) return;  // a descriptor is what names the tool; without one there is nothing to register
  std::string name = tool->Name;
  // Both maps change under one hold of the lock, so a reader never sees a tool with only one half.
  std::unique_lock lock(mu);
  tools[name] = std::move(tool);
  handlers[name] = std::move(handler);
}

Result<std::optional<types::CallToolResult>> ToolRegistry::CallTool(const CallContext& ctx, const std::string& name,
                                                                    const json::Value& arguments) const {
  ToolHandler handler;
  std::shared_ptr<const RecoveryHandler> recovery;
  {
    // Copies, not references: the lock is released before the tool runs (a tool may run for
    // minutes, and may itself call into the registry), and a later registration under the same
    // name must not pull the handler out from under a running call.
    std::shared_lock lock(mu);
    auto it = handlers.find(name);
    if (it == handlers.end()) return Error("tool not found: " + name);
    handler = it->second;
    recovery = recoveryHandler;
  }
  if (!recovery) return handler(ctx, arguments);
  // Handlers are typed to return a CallToolResult (or nothing), so a result of another kind (the
  // "invalid result type from tool" case of a dynamically typed handler) cannot arise here.
  return recovery->RecoverWithValue<std::optional<types::CallToolResult>>(
      [&]() { return handler(ctx, arguments); });
}

std::vector<std::shared_ptr<const types::Tool>> ToolRegistry::ListTools() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<const types::Tool>> out;
  out.reserve(tools.size());
  for (const auto& [name, tool] : tools) out.push_back(tool);
  return out;
}

}  // namespace harborvault::http
