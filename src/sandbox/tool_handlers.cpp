/*
 * Wraps response text and serializes call arguments for the handler templates, independently of
 * any record type.
 */
#include "sandbox/tool_handlers.hpp"

namespace harborvault::sandbox {

types::CallToolResult singleTextResult(std::string text) {
  types::CallToolResult result;
  result.Content.push_back(types::TextContent{.Type = "text", .Text = std::move(text)});
  return result;
}

// An error here makes decodeArguments return before Unmarshal.
Result<std::string> argumentsText(const json::Value& arguments) { return json::Marshal(arguments); }

}  // namespace harborvault::sandbox
