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
      Result<Resp> resp = runTool(entry, *this, ctx, req);
      if (!resp.ok()) return resp.error();
      // The one text item is the compact JSON of the record; the server writes it straight into
      // the reply, so a large record (a file read) is not also held as text.
      mcp::ToolOutput<Resp> out;
      out.response = std::move(resp).value();
      out.textFromResponse = true;
      return out;
    };
    // The server's refusal already names the tool.
    if (Status st = server.AddTool<Req, Resp>(std::move(descriptor), std::move(handler)); !st.ok()) failed = st;
  });
  return failed;
}

}  // namespace harborvault::sandbox
