// A handful of toy tools for the transport tests, as rows of the tool table, so that listing and
// calling need no sandbox.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tool.hpp"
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
  rows.push_back(ToyTool("echo", "Echo the arguments. Use this tool when you need to: test",
                         [](const CallContext&, const json::Value& args) { return TextResult(json::Marshal(args).value()); }));
  rows.push_back(ToyTool("slow", "Wait at the gate", [gate](const CallContext&, const json::Value&) {
    if (gate) gate->Enter();
    return TextResult("done");
  }));
  rows.push_back(ToyTool("fail", "Fail", [](const CallContext&, const json::Value&) -> ToyOutcome {
    return Error("it failed");
  }));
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
