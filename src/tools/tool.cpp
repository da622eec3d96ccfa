/*
 * Assembles tool rows and gives argument-reading failures one shared identity, which lets a caller
 * tell them from a tool's own failure.
 */
#include "tools/tool.hpp"
#include "tools/handlers.hpp"
#include "tools/schemas.hpp"

namespace harborvault::tools {

const Error kUnreadableArguments("the arguments cannot be read");

Error UnreadableArguments(const Error& cause) {
  // The client reads the reader's own words; the identity only tells the core what happened.
  return WrapKeepText(cause.message(), kUnreadableArguments);
}

Tool MakeTool(std::string_view name, std::string_view group, Annotations annotations,
              std::string_view networkDescription, std::string_view stdioDescription, json::Value outputSchema,
              Handler handler) {
  Tool t;
  t.name = std::string(name);
  t.group = std::string(group);
  t.annotations = std::move(annotations);
  t.networkDescription = std::string(networkDescription);
  t.stdioDescription = std::string(stdioDescription);
  // The one part not passed in: the input schema is looked up by the tool's name, so renaming a
  // row also changes this lookup.
  t.inputSchema = GetToolSchema(name);
  t.outputSchema = std::move(outputSchema);
  t.handler = std::move(handler);
  return t;
}

}  // namespace harborvault::tools
