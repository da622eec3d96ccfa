// The 2026-07-28 revision of MCP beside the initialize-based ones. Its requests carry their version
// and the client's capabilities in params._meta and need no handshake and no session, so nothing
// about a modern request depends on the ones before it. This file holds what both transports share:
// telling a modern request apart, checking its _meta, and the revision's own error codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "mcp/profile.hpp"
#include "util/json.hpp"

namespace harborvault::mcp::modern {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";

// The members of params._meta this revision defines.
inline constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// The revision's own error codes.
inline constexpr std::int64_t kHeaderMismatch = -32020;
inline constexpr std::int64_t kMissingClientCapability = -32021;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

// How long a client may reuse a tools/list or server/discover answer. The table is fixed for the
// life of the process, so the hint only bounds how late a client notices a restart with other tools.
inline constexpr std::int64_t kListTTLMillis = 300000;

// A request belongs to this revision when its params._meta names a protocol version (whatever its
// value: an unsupported one still gets this revision's error).
bool CarriesModernMeta(const json::Value& params);

// The version params._meta names, when it is a string.
std::optional<std::string_view> RequestedVersion(const json::Value& params);

// Why a modern request cannot be served before its method is even looked at.
struct Refusal {
  std::int64_t code = 0;
  std::string message;
  json::Value data;  // null: none
};

// A required _meta member missing or of the wrong kind is kInvalidParams; a version this revision
// does not serve is kUnsupportedProtocolVersion, with the versions this server speaks and the one
// asked for as data.
std::optional<Refusal> CheckMeta(const json::Value& params);

// "2026-07-28" and then every initialize-based version, newest first: server/discover's list and
// the data of an unsupported-version error.
json::Value SupportedVersions();

// The profile of a core that serves modern requests, from the profile of the side it serves on
// (its call deadline, reply cap, call announcement and server identity stay). Both transports
// answer alike in this revision: checked arguments, structured results, output schemas listed.
Profile ModernProfile(const Profile& side);

// Where a stdio process stands: a process that began with initialize keeps the older revisions,
// one whose first request carried modern _meta stays modern, and until either happens a request is
// served as the older revisions serve it.
enum class Era { Undecided, Legacy, Modern };
Era Settle(Era current, const jsonrpc::Message& m);

}  // namespace harborvault::mcp::modern
