/*
 * Tells from params._meta whether a request belongs to this revision and whether it can be served.
 * Recognition is lenient and CheckMeta strict, so a request with a bad version is still recognised
 * and then gets this revision's error. Nothing is stored here: Settle takes the current era and
 * returns the next, which the caller has to keep.
 */
#include "mcp/modern.hpp"

#include "mcp/core.hpp"

namespace harborvault::mcp::modern {

namespace {

// The pointer leads into params, so it is good only while params stays alive and unchanged.
const boost::json::object* metaOf(const json::Value& params) {
  if (!params.is_object()) return nullptr;
  const json::Value* meta = params.get_object().if_contains("_meta");
  return meta != nullptr && meta->is_object() ? &meta->get_object() : nullptr;
}

// Initialize-based versions are refused in _meta, even though SupportedVersions lists them.
bool served(std::string_view version) { return version == kProtocolVersion; }

}  // namespace

bool CarriesModernMeta(const json::Value& params) {
  const boost::json::object* meta = metaOf(params);
  return meta != nullptr && meta->contains(kVersionKey);
}

std::optional<std::string_view> RequestedVersion(const json::Value& params) {
  const boost::json::object* meta = metaOf(params);
  const json::Value* v = meta != nullptr ? meta->if_contains(kVersionKey) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

json::Value SupportedVersions() {
  boost::json::array list;
  list.emplace_back(boost::json::string_view(kProtocolVersion.data(), kProtocolVersion.size()));
  // kProtocolVersions is the enclosing namespace's array, not this revision's kProtocolVersion;
  // its 5 entries make 6 in all.
  for (std::string_view v : kProtocolVersions) list.emplace_back(boost::json::string_view(v.data(), v.size()));
  return list;
}

std::optional<Refusal> CheckMeta(const json::Value& params) {
  const boost::json::object* meta = metaOf(params);
  auto missing = [](std::string_view what) {
    return Refusal{jsonrpc::kInvalidParams, "invalid params: " + std::string(what), nullptr};
  };
  if (meta == nullptr) {
    return missing("params._meta must be an object naming \"" + std::string(kVersionKey) + "\" and \"" +
                   std::string(kCapabilitiesKey) + "\"");
  }
  const json::Value* version = meta->if_contains(kVersionKey);
  if (version == nullptr || !version->is_string()) {
    return missing("params._meta \"" + std::string(kVersionKey) + "\" must be a string");
  }
  // Checked before the version's value, so an unsupported version without capabilities gets
  // kInvalidParams, not kUnsupportedProtocolVersion.
  const json::Value* caps = meta->if_contains(kCapabilitiesKey);
  if (caps == nullptr || !caps->is_object()) {
    return missing("params._meta \"" + std::string(kCapabilitiesKey) + "\" must be an object");
  }
  std::string_view requested(version->get_string());
  if (served(requested)) return std::nullopt;
  boost::json::object data;
  data["supported"] = SupportedVersions();
  data["requested"] = version->get_string();
  return Refusal{kUnsupportedProtocolVersion, "Unsupported protocol version: " + std::string(requested),
                 json::Value(std::move(data))};
}

Profile ModernProfile(const Profile& side) {
  // Starts from Profile's defaults rather than a copy of side, so a side's leaveOutNullID or
  // detailsAsData does not carry over. A new field that should follow the side has to be copied
  // here.
  Profile p;
  p.reading = Profile::Reading::Strict;
  p.serverName = side.serverName;
  p.serverVersion = side.serverVersion;
  p.reportListChanged = false;
  p.description = &tools::Tool::stdioDescription;
  p.listOutputSchemas = true;
  p.checkArguments = true;
  p.structuredResults = true;
  p.callTimeout = side.callTimeout;
  p.announceCall = side.announceCall;
  p.maxReplyBytes = side.maxReplyBytes;
  p.modern = true;
  return p;
}

Era Settle(Era current, const jsonrpc::Message& m) {
  // Once decided, an era never changes, and notifications cannot decide it.
  if (current != Era::Undecided || m.kind != jsonrpc::Kind::Request) return current;
  // Tested before _meta, so an initialize that carries modern _meta still settles on Legacy.
  if (m.method == "initialize") return Era::Legacy;
  if (CarriesModernMeta(m.params)) return Era::Modern;
  return current;
}

}  // namespace harborvault::mcp::modern
