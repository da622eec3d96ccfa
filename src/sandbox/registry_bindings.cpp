// Binds the 33 tools of the table to a ToolRegistry, the table the HTTP and SSE transports serve.
#include "sandbox/service.hpp"
#include "sandbox/tool_handlers.hpp"
#include "sandbox/tool_table.hpp"
#include "http/tool_registry.hpp"
#include "types/schema.hpp"

namespace harborvault::sandbox {

void Service::RegisterToolsToRegistry(http::ToolRegistry& registry) {
  ForEachTool([&](const auto& entry) {
    auto tool = std::make_shared<types::Tool>();
    tool->Name = std::string(entry.name);
    tool->Description = std::string(entry.registryDescription);
    tool->InputSchema = types::GetToolSchema(entry.name);
    registry.RegisterTool(std::move(tool), wrap(entry, *this));
  });
}

}  // namespace harborvault::sandbox
