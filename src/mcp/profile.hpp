// What differs between the MCP answers over standard input and output and those of the network
// transports (the HTTP endpoint and the SSE transport), as data for the one core. Clients of each
// side rely on its answers byte for byte, so neither side's habits may leak into the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tools/tool.hpp"
#include "types/config.hpp"
#include "util/json.hpp"

namespace harborvault::mcp {

struct Profile {
  // ---- reading and answering messages ----
  enum class Reading {
    // JSON-RPC 2.0 to the letter: "jsonrpc" must be "2.0", ids are strings or numbers, params an
    // object or an array, batches refused; notifications are recognised and never answered.
    Strict,
    // A message is read as a record: member names match in any letter case, "jsonrpc" is not
    // looked at, an id of any kind is echoed, numbers inside params become doubles, and every
    // message is answered (the transport decides what a notification gets).
    Loose,
  };
  Reading reading = Reading::Strict;
  // A null id is left out of the reply rather than written as null.
  bool leaveOutNullID = false;
  // The detail of a parse error and the unknown method travel as the error's data; otherwise a
  // parse error's detail follows "Parse error: " in the message and an unknown method has none.
  bool detailsAsData = false;

  // ---- initialize ----
  std::string serverName = "harborvault";
  std::string serverVersion;
  // capabilities.tools is {"listChanged":false}; otherwise {}.
  bool reportListChanged = false;

  // ---- tools/list ----
  // The row's description this side publishes.
  std::string tools::Tool::*description = &tools::Tool::stdioDescription;
  bool listOutputSchemas = false;
  // params.compact asks for the compact schemas.
  bool compactOnRequest = false;
  // Logs "tools list request" with the count and the compact flag.
  bool logListing = false;

  // ---- tools/call ----
  // The arguments are checked against the input schema, defaults filled in, before the handler
  // runs; a refusal is -32602. Otherwise they reach the handler as sent.
  bool checkArguments = false;
  // A tool's failure is an isError result and a success carries its record as structuredContent;
  // otherwise a failure is a -32603 error and a result is its content alone.
  bool structuredResults = false;
  // Each call's own deadline, independent of the client that asked for it.
  std::chrono::steady_clock::duration callTimeout = std::chrono::steady_clock::duration::max();
  // Told of every call before it runs (the network transports log it, credentials redacted).
  std::function<void(std::string_view tool, const json::Value& arguments)> announceCall;

  // ---- every reply ----
  // No message goes out larger than this once encoded: a tool result that would is answered with
  // the tool's failure naming both sizes instead, any other reply with an internal error.
  std::size_t maxReplyBytes = static_cast<std::size_t>(types::kDefaultMaxReplyBytes);

  // ---- the 2026-07-28 revision (mcp/modern.hpp) ----
  // Every request's _meta is checked before its method is looked at; server/discover is served and
  // initialize, ping and logging/setLevel are not; every result says it is complete and names the
  // server in its _meta; tools/list carries caching hints; arguments a tool's schema refuses are
  // that tool's failure, so that the model can correct them.
  bool modern = false;
};

// Standard input and output: strict JSON-RPC, checked arguments, structured results.
Profile StdioProfile(std::string serverVersion);

// The HTTP endpoint and the SSE transport: loose reading, compact listing on request, errors as
// -32603, a five-minute deadline per call, and the fixed serverInfo version "1.0.1".
Profile NetworkProfile();

}  // namespace harborvault::mcp
