// One tool as every transport serves it: a plain row of name, the description each side publishes,
// input and output schema, and the handler that turns a call's JSON arguments into a result.
// Nothing here knows JSON-RPC or a transport; the MCP core decides how a row is listed and called.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/mcp.hpp"
#include "types/schema.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace harborvault::tools {

// A call's response record with its type forgotten, so the core can write it as the result's text
// and as structured content without knowing which tool made it.
class Record {
 public:
  virtual ~Record() = default;
  // False for a record the writer refuses (a NaN reading): it is then published nowhere.
  virtual bool Writable() const = 0;
  // The record as a JSON value.
  virtual void Write(json::Writer& w) const = 0;
  // The record's compact JSON text, as one JSON string (written in pieces, never whole).
  virtual void WriteAsString(json::Writer& w) const = 0;
};

template <class R>
class TypedRecord final : public Record {
 public:
  explicit TypedRecord(R r) : record(std::move(r)) {}
  bool Writable() const override { return json::Writable(record); }
  void Write(json::Writer& w) const override { json::writeValue(w, record); }
  void WriteAsString(json::Writer& w) const override { json::WriteAsString(w, record); }
  const R& value() const { return record; }

 private:
  R record;
};

template <class R>
std::shared_ptr<const Record> MakeRecord(R r) {
  return std::make_shared<TypedRecord<R>>(std::move(r));
}

// What a finished call hands back.
struct Output {
  // The result's content as the handler made it; not used when textFromRecord is set.
  std::vector<types::TextContent> content;
  bool isError = false;
  // The response record: published as structured content where the side does that.
  std::shared_ptr<const Record> record;
  // Set: the result holds one text item, the record's compact JSON, written straight into the
  // reply, so a large record (a 10 MiB file read) is never also held as text.
  bool textFromRecord = false;
};

// How a call's arguments reach the request record.
enum class ArgumentReading {
  // Already checked against the input schema, defaults filled in: read as they are.
  Checked,
  // As the client sent them: unknown members ignored, absent and null ones keep the request's
  // starting value, numbers accepted in any form that is a whole number for integer fields.
  Loose,
};

// The handler's answer: an Output, nothing (nullopt: a handler that made no result), or an error.
// An error that Is(kUnreadableArguments) means the arguments could not be read and nothing ran;
// any other error is the tool's own failure.
using Handler =
    std::function<Result<std::optional<Output>>(const CallContext&, const json::Value& arguments, ArgumentReading)>;

// The identity of "the arguments could not be read into the request record" errors.
extern const Error kUnreadableArguments;
// msg wrapped so that it Is(kUnreadableArguments) and still reads msg.
Error UnreadableArguments(const Error& cause);

// What a host may assume about a tool before calling it, published as the MCP tool annotations.
// Every hint is given explicitly, so a host never falls back on the protocol's defaults (which
// assume a destructive, open-world tool).
struct Annotations {
  std::string title;             // plain English words
  bool readOnlyHint = false;     // changes nothing
  bool destructiveHint = false;  // may overwrite or remove existing data
  bool idempotentHint = false;   // repeating the call has no further effect
  bool openWorldHint = false;    // reaches beyond the sandbox (the network, any program)
};

// The groups a tool belongs to, by which an operator chooses the tools a client sees.
inline constexpr std::string_view kFiles = "files";
inline constexpr std::string_view kCommands = "commands";
inline constexpr std::string_view kTasks = "tasks";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kGroups[] = {kFiles, kCommands, kTasks, kDownload, kSystem};

// One row of the table.
struct Tool {
  std::string name;
  std::string group;  // one of kGroups
  Annotations annotations;
  std::string networkDescription;  // published by tools/list on the HTTP and SSE transports
  std::string stdioDescription;    // published by tools/list over standard input and output
  types::JSONSchema inputSchema;
  json::Value outputSchema;  // an object schema derived from the response record; null: none
  Handler handler;
};

}  // namespace harborvault::tools
