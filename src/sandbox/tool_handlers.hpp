// The typed handlers that both binding paths share, and the registry path's wrappers, generated for
// every tool of the table: a handler runs the tool's operation and returns its response record as
// compact JSON in one text item; a wrapper first reads the call's untyped arguments into the
// request record.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sandbox/service.hpp"
#include "sandbox/tool_table.hpp"
#include "types/mcp.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::sandbox {

// What a typed handler returns on success: the tool call result and the response record it holds
// (the library path publishes the record as structured content; the registry path drops it).
template <class Resp>
struct HandlerOutput {
  types::CallToolResult result;
  Resp response;
};

// A result with exactly one text item holding text (empty when the response could not be
// written), isError false and no structured content.
types::CallToolResult singleTextResult(std::string text);

// The typed handler of a tool: runs the operation on a decoded request record. An operation error
// comes back unchanged; no isError result is made here, each path reports errors its own way. The
// token is accepted but not passed on: no operation takes one, so a call's deadline does not
// interrupt a running tool.
template <class Req, class Resp>
Result<Resp> runTool(const ToolEntry<Req, Resp>& tool, Service& service, const CallContext& /*ctx*/, const Req& req) {
  return tool.run(service, req);
}

// runTool with the response record also written as the result's one text item.
template <class Req, class Resp>
Result<HandlerOutput<Resp>> handle(const ToolEntry<Req, Resp>& tool, Service& service, const CallContext& ctx,
                                   const Req& req) {
  Result<Resp> resp = runTool(tool, service, ctx, req);
  if (!resp.ok()) return resp.error();
  Result<std::string> text = json::MarshalToString(resp.value());
  return HandlerOutput<Resp>{singleTextResult(text.ok() ? std::move(text).value() : std::string()),
                             std::move(resp).value()};
}

// The record a registry call starts from before its arguments are read into it: every field at its
// zero value, but for the defaults that hold even without a schema to fill them in.
template <class Req>
Req newRequest() {
  return Req{};
}
// A client that leaves "recursive" out gets a recursive delete; only an explicit false changes it.
template <>
inline DeleteDirectoryRequest newRequest<DeleteDirectoryRequest>() {
  DeleteDirectoryRequest req;
  req.Recursive = true;
  return req;
}

// The call's arguments as JSON text (null when absent), the way the reader will see them.
Result<std::string> argumentsText(const json::Value& arguments);

// Reads the untyped arguments of a registry call into the tool's request record, with no schema
// check: unknown members are ignored, absent and null ones keep the starting value. Arguments that
// are neither an object nor null, or a member of the wrong kind, give the reader's error.
template <class Req>
Result<Req> decodeArguments(const json::Value& arguments) {
  // Written and read back rather than read directly: the transports may hand numbers over as
  // doubles, and 5.0 must reach an integer field as 5 the way its JSON text "5" does.
  Result<std::string> text = argumentsText(arguments);
  if (!text.ok()) return text.error();
  Req req = newRequest<Req>();
  if (Status st = json::Unmarshal(text.value(), req); !st.ok()) return st.error();
  return req;
}

// The registry handler of a tool, bound to the service (which outlives every registry): decode,
// run the typed handler, return its result and drop the response record.
template <class Req, class Resp>
auto wrap(const ToolEntry<Req, Resp>& tool, Service& service) {
  return [tool, &service](const CallContext& ctx,
                          const json::Value& arguments) -> Result<std::optional<types::CallToolResult>> {
    Result<Req> req = decodeArguments<Req>(arguments);
    if (!req.ok()) return req.error();
    Result<HandlerOutput<Resp>> out = handle(tool, service, ctx, req.value());
    if (!out.ok()) return out.error();
    return std::optional<types::CallToolResult>(std::move(out.value().result));
  };
}

}  // namespace harborvault::sandbox
