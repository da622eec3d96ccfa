// The schema check with both sides hostile: the input is a schema and a value, one JSON text each,
// split at the first newline. Whatever compiles must check any value without failing hard, and
// arguments it prepared must pass its own check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_tools.hpp"
#include "mcp/schema_check.hpp"

namespace {

using namespace harborvault;

void CheckWith(const mcp::Schema& schema, const json::Value& value) {
  json::Value args = value;
  if (schema.PrepareArguments(args).ok() && !schema.Validate(args).ok()) std::abort();
  (void)schema.Validate(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The tools' own input schemas, against a hostile value.
  static const auto toolSchemas = [] {
    std::vector<std::shared_ptr<const mcp::Schema>> out;
    for (const tools::Tool& t : fuzz::EchoTools()) {
      auto compiled = mcp::Schema::Compile(json::Parse(json::Marshal(t.inputSchema).value()).value());
      if (!compiled.ok()) std::abort();
      out.push_back(compiled.value());
    }
    return out;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view valueText = nl == std::string_view::npos ? input : input.substr(nl + 1);
  Result<json::Value> value = json::Parse(valueText);
  if (value.ok()) {
    for (const auto& schema : toolSchemas) CheckWith(*schema, value.value());
  }
  if (nl == std::string_view::npos) return 0;
  Result<json::Value> schemaValue = json::Parse(input.substr(0, nl));
  if (!schemaValue.ok()) return 0;
  auto schema = mcp::Schema::Compile(schemaValue.value());
  if (schema.ok() && value.ok()) CheckWith(*schema.value(), value.value());
  return 0;
}
