// Toy tools for the transport and core tests, as rows of the tool table, so that listing and calling
// need no sandbox: the records their typed handlers read and write, a typed row made from them, and
// the untyped set the HTTP tests serve.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testutil/gate.hpp"
#include "tools/handlers.hpp"
#include "tools/output_schema.hpp"
#include "tools/tool.hpp"
#include "types/mcp.hpp"
#include "types/schema.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace harborvault::testutil {

// ---- the records of the typed toy tools ----

// Fields of most kinds a schema can check: a bounded count, an enum, a pattern, an array.
struct EchoRequest {
  std::string Text;
  std::int64_t Count = 0;
  std::string Mode;
  std::string URL;
  std::optional<std::vector<std::string>> Tags;
};
constexpr auto jsonFields(const EchoRequest*) {
  using json::field;
  return json::fields("EchoRequest", field("text", &EchoRequest::Text), field("count", &EchoRequest::Count),
                      field("mode", &EchoRequest::Mode, json::kOmitEmpty),
                      field("url", &EchoRequest::URL, json::kOmitEmpty),
                      field("tags", &EchoRequest::Tags, json::kOmitEmpty));
}

struct EchoEntry {
  std::string Name;
  std::uint64_t Size = 0;
};
constexpr auto jsonFields(const EchoEntry*) {
  using json::field;
  return json::fields("EchoEntry", field("name", &EchoEntry::Name), field("size", &EchoEntry::Size));
}

struct EchoResponse {
  std::string Text;
  std::int64_t Count = 0;
  std::optional<std::vector<std::string>> Tags;  // null when the request had none
  Time At;
  double Ratio = 0;
  json::Value Extra;                       // "any", left out when empty
  std::shared_ptr<const EchoEntry> Entry;  // null when absent
  std::map<std::string, std::int64_t> Counts;
  std::string Note;  // left out when empty
};
constexpr auto jsonFields(const EchoResponse*) {
  using json::field;
  using R = EchoResponse;
  return json::fields("EchoResponse", field("text", &R::Text), field("count", &R::Count), field("tags", &R::Tags),
                      field("at", &R::At), field("ratio", &R::Ratio), field("extra", &R::Extra, json::kOmitEmpty),
                      field("entry", &R::Entry), field("counts", &R::Counts),
                      field("note", &R::Note, json::kOmitEmpty));
}

struct EmptyRequest {};
constexpr auto jsonFields(const EmptyRequest*) { return json::fields("EmptyRequest"); }

struct DoneResponse {
  bool Done = false;
};
constexpr auto jsonFields(const DoneResponse*) {
  return json::fields("DoneResponse", json::field("done", &DoneResponse::Done));
}

// A row whose handler reads the arguments into a Req (as a table row does) and whose output schema
// is derived from Resp.
template <class Req, class Resp, class Fn>
tools::Tool TypedToyTool(std::string name, std::string networkDescription, std::string stdioDescription,
                         types::JSONSchema input, Fn fn) {
  tools::Tool t;
  t.name = std::move(name);
  t.networkDescription = std::move(networkDescription);
  t.stdioDescription = std::move(stdioDescription);
  t.inputSchema = std::move(input);
  t.outputSchema = tools::OutputSchemaFor<Resp>();
  t.handler = tools::TypedHandler<Req>(std::move(fn));
  return t;
}

// ---- the untyped toy tools ----

using ToyOutcome = Result<std::optional<tools::Output>>;

inline ToyOutcome TextResult(std::string text) {
  tools::Output out;
  out.content.push_back(types::TextContent{"text", std::move(text)});
  return std::optional<tools::Output>(std::move(out));
}

// A row whose handler sees the arguments exactly as the transport decoded them.
template <class Fn>
tools::Tool ToyTool(std::string name, std::string description, Fn fn) {
  tools::Tool t;
  t.name = std::move(name);
  t.networkDescription = t.stdioDescription = std::move(description);
  t.inputSchema.Type = "object";
  types::Property text;
  text.Type = "string";
  text.Description = "Text to echo. Use this tool when you need to: repeat things";
  text.MinLength = 1;
  t.inputSchema.Properties = std::map<std::string, types::Property>{{"text", text}};
  t.inputSchema.Required = std::vector<std::string>{"text"};
  t.inputSchema.Description = "A toy. Use for tests only";
  t.handler = [fn](const CallContext& ctx, const json::Value& args, tools::ArgumentReading) { return fn(ctx, args); };
  return t;
}

// echo (the arguments back as JSON text), slow (waits at the gate), fail (an error), panic (throws),
// nothing (neither result nor error), mixed (a text and a non-text item), size (the length of
// arguments.content).
inline std::vector<tools::Tool> ToyTools(std::shared_ptr<Gate> gate = nullptr) {
  std::vector<tools::Tool> rows;
  rows.push_back(
      ToyTool("echo", "Echo the arguments. Use this tool when you need to: test",
              [](const CallContext&, const json::Value& args) { return TextResult(json::Marshal(args).value()); }));
  rows.push_back(ToyTool("slow", "Wait at the gate", [gate](const CallContext&, const json::Value&) {
    if (gate) gate->Pass();
    return TextResult("done");
  }));
  rows.push_back(
      ToyTool("fail", "Fail", [](const CallContext&, const json::Value&) -> ToyOutcome { return Error("it failed"); }));
  rows.push_back(ToyTool("panic", "Throw", [](const CallContext&, const json::Value&) -> ToyOutcome {
    throw std::runtime_error("boom");
  }));
  rows.push_back(ToyTool("nothing", "Return nothing", [](const CallContext&, const json::Value&) -> ToyOutcome {
    return std::optional<tools::Output>();
  }));
  rows.push_back(ToyTool("mixed", "Text and an image", [](const CallContext&, const json::Value&) -> ToyOutcome {
    tools::Output out;
    out.content.push_back(types::TextContent{"text", "a"});
    out.content.push_back(types::TextContent{"image", ""});
    return std::optional<tools::Output>(std::move(out));
  }));
  rows.push_back(ToyTool("size", "Length of content", [](const CallContext&, const json::Value& args) {
    const auto* obj = args.if_object();
    const auto* content = obj ? obj->if_contains("content") : nullptr;
    std::size_t n = content && content->is_string() ? content->get_string().size() : 0;
    return TextResult(std::to_string(n));
  }));
  return rows;
}

}  // namespace harborvault::testutil
