// Typed tool handlers and their type-erased form: the arguments, already checked against the input
// schema, are read into the request record; the handler's outcome is written as the call's result,
// an error as an isError result, a success with the response record as structuredContent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "types/mcp.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::mcp {

// The library's request object of one call, handed to every handler (the tools do not read it).
struct CallToolRequest {
  json::Value id;
  std::string name;
  json::Value arguments;  // an object, with the schema's defaults filled in
};

// What a successful handler returns: the result the client sees (its content, one text item for
// this program's tools) and the response record, which becomes the result's structuredContent.
template <class Resp>
struct ToolOutput {
  types::CallToolResult result;
  Resp response;
  // The handler vouches that result holds exactly one text item and that it is the JSON of
  // response (or empty when that could not be written): the text then goes out as the structured
  // content as it is, instead of the record being written a second time (a 10 MiB file read
  // would otherwise be encoded twice).
  bool textIsResponse = false;
};

template <class Req, class Resp>
using ToolHandler = std::function<Result<ToolOutput<Resp>>(const CallContext&, const CallToolRequest&, const Req&)>;

// Appends the JSON of the call's result to out. Returns an error only when the arguments cannot be
// read into the request record (the caller answers invalid params and nothing has run); a
// handler's error is written into out as an isError result.
using ErasedToolHandler = std::function<Status(const CallContext&, const CallToolRequest&, std::string& out)>;

// {"content":[{"type":"text","text":message}],"isError":true}
void AppendToolError(std::string& out, std::string_view message);

template <class Resp>
void AppendToolOutput(std::string& out, const ToolOutput<Resp>& output) {
  // One allocation for the whole reply: the text and the record are about the same size, and on
  // a large file every fresh buffer costs its page faults again.
  std::size_t textBytes = 0;
  for (const types::TextContent& item : output.result.Content) textBytes += item.Text.size();
  out.reserve(out.size() + 2 * textBytes + textBytes / 8 + 256);
  out += R"({"content":)";
  (void)json::MarshalTo(out, output.result.Content);  // text items only: cannot fail
  if (!output.result.IsError) {
    std::size_t mark = out.size();
    out += R"(,"structuredContent":)";
    if (output.textIsResponse && output.result.Content.size() == 1) {
      // Empty when the record could not be written (a NaN reading): no structured content then.
      if (output.result.Content[0].Text.empty()) {
        out.resize(mark);
      } else {
        out += output.result.Content[0].Text;
      }
    } else if (std::size_t before = out.size(); !json::MarshalTo(out, output.response).ok() || out.size() == before) {
      out.resize(mark);  // MarshalTo leaves out unchanged on failure
    }
  } else {
    out += R"(,"isError":true)";
  }
  out += '}';
}

template <class Req, class Resp>
ErasedToolHandler EraseToolHandler(ToolHandler<Req, Resp> handler) {
  return [handler = std::move(handler)](const CallContext& ctx, const CallToolRequest& call,
                                        std::string& out) -> Status {
    Req request{};
    if (Status st = json::FromValue(call.arguments, request); !st.ok()) return st;
    Result<ToolOutput<Resp>> outcome = handler(ctx, call, request);
    if (!outcome.ok()) {
      AppendToolError(out, outcome.error().message());
    } else {
      AppendToolOutput(out, outcome.value());
    }
    return {};
  };
}

}  // namespace harborvault::mcp
