// A handful of toy tools for the transport tests, so that listing and calling need no sandbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "http/tool_registry.hpp"
#include "types/mcp.hpp"
#include "types/schema.hpp"
#include "util/json.hpp"

namespace harborvault::testutil {

// Holds the "slow" tool until the test releases it, and tells the test when a call is inside.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool WaitInside(int n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return inside >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

inline types::CallToolResult TextResult(std::string text) {
  types::CallToolResult r;
  r.Content.push_back(types::TextContent{"text", std::move(text)});
  return r;
}

inline std::shared_ptr<const types::Tool> ToyTool(std::string name, std::string description) {
  auto t = std::make_shared<types::Tool>();
  t->Name = std::move(name);
  t->Description = std::move(description);
  t->InputSchema.Type = "object";
  types::Property text;
  text.Type = "string";
  text.Description = "Text to echo. Use this tool when you need to: repeat things";
  text.MinLength = 1;
  t->InputSchema.Properties = std::map<std::string, types::Property>{{"text", text}};
  t->InputSchema.Required = std::vector<std::string>{"text"};
  t->InputSchema.Description = "A toy. Use for tests only";
  return t;
}

// echo (the arguments back as JSON text), slow (waits at the gate), fail (an error), panic (throws),
// nothing (neither result nor error), mixed (a text and a non-text item), size (the length of
// arguments.content).
inline void RegisterToyTools(http::ToolRegistry& r, std::shared_ptr<Gate> gate = nullptr) {
  r.RegisterTool(ToyTool("echo", "Echo the arguments. Use this tool when you need to: test"),
                 [](const CallContext&, const json::Value& args) -> Result<std::optional<types::CallToolResult>> {
                   return std::optional(TextResult(json::Marshal(args).value()));
                 });
  r.RegisterTool(ToyTool("slow", "Wait at the gate"),
                 [gate](const CallContext&, const json::Value&) -> Result<std::optional<types::CallToolResult>> {
                   if (gate) gate->Enter();
                   return std::optional(TextResult("done"));
                 });
  r.RegisterTool(ToyTool("fail", "Fail"),
                 [](const CallContext&, const json::Value&) -> Result<std::optional<types::CallToolResult>> {
                   return Error("it failed");
                 });
  r.RegisterTool(ToyTool("panic", "Throw"),
                 [](const CallContext&, const json::Value&) -> Result<std::optional<types::CallToolResult>> {
                   throw std::runtime_error("boom");
                 });
  r.RegisterTool(ToyTool("nothing", "Return nothing"),
                 [](const CallContext&, const json::Value&) -> Result<std::optional<types::CallToolResult>> {
                   return std::optional<types::CallToolResult>();
                 });
  r.RegisterTool(ToyTool("mixed", "Text and an image"),
                 [](const CallContext&, const json::Value&) -> Result<std::optional<types::CallToolResult>> {
                   types::CallToolResult res = TextResult("a");
                   res.Content.push_back(types::TextContent{"image", ""});
                   return std::optional(res);
                 });
  r.RegisterTool(ToyTool("size", "Length of content"),
                 [](const CallContext&, const json::Value& args) -> Result<std::optional<types::CallToolResult>> {
                   const auto* obj = args.if_object();
                   const auto* content = obj ? obj->if_contains("content") : nullptr;
                   std::size_t n = content && content->is_string() ? content->get_string().size() : 0;
                   return std::optional(TextResult(std::to_string(n)));
                 });
}

}  // namespace harborvault::testutil
