// Binds the 33 tools of the table to the MCP server of the stdio transport, with the library
// descriptions. The server checks the arguments against each tool's catalogue schema (defaults
// filled in) before the typed handler runs, and publishes the response record as structured content.
#include "mcp/server.hpp"
#include "sandbox/service.hpp"
#include "sandbox/tool_handlers.hpp"
#include "sandbox/tool_table.hpp"
#include "types/schema.hpp"

namespace harborvault::sandbox {

Status Service::RegisterTools(mcp::Server& server) {
  Status failed;
  ForEachTool([&](const auto& entry) {
    using Req = typename std::remove_cvref_t<decltype(entry)>::Request;
    using Resp = typename std::remove_cvref_t<decltype(entry)>::Response;
    if (!failed.ok()) return;

    types::Tool descriptor;
    descriptor.Name = std::string(entry.name);
    descriptor.Description = std::string(entry.libraryDescription);
    descriptor.InputSchema = types::GetToolSchema(entry.name);

    mcp::ToolHandler<Req, Resp> handler = [entry, this](const CallContext& ctx, const mcp::CallToolRequest&,
                                                        const Req& req) -> Result<mcp::ToolOutput<Resp>> {
      Result<HandlerOutput<Resp>> out = handle(entry, *this, ctx, req);
      if (!out.ok()) return out.error();
      // The typed handler's one text item is the compact JSON of the record (empty if it could not
      // be written), so the server can send it as the structured content without writing it again.
      return mcp::ToolOutput<Resp>{std::move(out.value().result), std::move(out.value().response), true};
    };
    // The server's refusal already names the tool.
    if (Status st = server.AddTool<Req, Resp>(std::move(descriptor), std::move(handler)); !st.ok()) failed = st;
  });
  return failed;
}

}  // namespace harborvault::sandbox
