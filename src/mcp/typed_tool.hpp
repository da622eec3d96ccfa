// Typed tool handlers and their type-erased form: the arguments, already checked against the input
// schema, are read into the request record; the handler's outcome is written as the call's result,
// an error as an isError result, a success with the response record as structuredContent.
#pragma once

#include <functional>
#include <memory>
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

// What a successful handler returns: the result the client sees and the response record, which
// becomes the result's structuredContent.
template <class Resp>
struct ToolOutput {
  types::CallToolResult result;
  Resp response;
  // Set, result's content is not used: the result holds one text item with the JSON of response,
  // written straight into the reply like the structured content. A large response (a 10 MiB file
  // read) is then never held as text at all, let alone twice.
  bool textFromResponse = false;
};

template <class Req, class Resp>
using ToolHandler = std::function<Result<ToolOutput<Resp>>(const CallContext&, const CallToolRequest&, const Req&)>;

// Writes the result of a finished call into a writer that may send it on in pieces.
using ResultWriter = std::function<void(json::Writer&)>;

// Reads the arguments into the request record and runs the handler. Returns an error only when the
// arguments cannot be read (the caller answers invalid params and nothing has run); a handler's
// error comes back as an isError result.
using ErasedToolHandler = std::function<Result<ResultWriter>(const CallContext&, const CallToolRequest&)>;

// {"content":[{"type":"text","text":message}],"isError":true}
void WriteToolError(json::Writer& w, std::string_view message);

template <class Resp>
void WriteToolOutput(json::Writer& w, const ToolOutput<Resp>& output) {
  // Checked before the record is written because the reply may already be on its way by then: a
  // record that cannot be written (a NaN reading) gets no structured content and an empty text.
  if (output.textFromResponse) {
    if (!json::Writable(output.response)) {
      w.Raw(R"({"content":[{"type":"text","text":""}]})");
      return;
    }
    w.Raw(R"({"content":[{"type":"text","text":)");
    json::WriteAsString(w, output.response);
    w.Raw(R"(}],"structuredContent":)");
    json::writeValue(w, output.response);
    w.Raw('}');
    return;
  }
  w.Raw(R"({"content":)");
  json::writeValue(w, output.result.Content);  // text items only: cannot fail
  if (output.result.IsError) {
    w.Raw(R"(,"isError":true})");
    return;
  }
  if (json::Writable(output.response)) {
    w.Raw(R"(,"structuredContent":)");
    json::writeValue(w, output.response);
  }
  w.Raw('}');
}

template <class Req, class Resp>
ErasedToolHandler EraseToolHandler(ToolHandler<Req, Resp> handler) {
  return [handler = std::move(handler)](const CallContext& ctx, const CallToolRequest& call) -> Result<ResultWriter> {
    Req request{};
    if (Status st = json::FromValue(call.arguments, request); !st.ok()) return st.error();
    Result<ToolOutput<Resp>> outcome = handler(ctx, call, request);
    if (!outcome.ok()) {
      return ResultWriter([message = outcome.error().message()](json::Writer& w) { WriteToolError(w, message); });
    }
    auto output = std::make_shared<const ToolOutput<Resp>>(std::move(outcome).value());
    return ResultWriter([output](json::Writer& w) { WriteToolOutput(w, *output); });
  };
}

}  // namespace harborvault::mcp
