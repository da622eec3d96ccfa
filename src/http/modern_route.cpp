// The HTTP endpoint under the 2026-07-28 revision: no session and no stream of its own, every
// request answered by itself. The revision repeats a request's method, name and version in headers
// so that proxies can route on them; a server must refuse a request whose headers and body
// disagree, or a proxy and this server would act on different requests.
#include <boost/json/parse.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include "http/mcp_handler.hpp"
#include "http/one_reply.hpp"
#include "mcp/modern.hpp"
#include "util/strings.hpp"

namespace harborvault::http {

namespace {

namespace modern = mcp::modern;
namespace jsonrpc = mcp::jsonrpc;

// "=?base64?...?=" marks a value that could not travel in a header as it is (non-ASCII, say).
constexpr std::string_view kEncodedHead = "=?base64?";
constexpr std::string_view kEncodedTail = "?=";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; anything else is refused rather than guessed at.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// A header's value as the client meant it: spaces around it dropped (they are not part of a field
// value) and the base64 form decoded. None when the value cannot be decoded.
std::optional<std::string> headerValue(std::string_view raw) {
  std::string_view v = raw;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() >= kEncodedHead.size() + kEncodedTail.size() && v.substr(0, kEncodedHead.size()) == kEncodedHead &&
      v.substr(v.size() - kEncodedTail.size()) == kEncodedTail) {
    return decodeBase64(v.substr(kEncodedHead.size(), v.size() - kEncodedHead.size() - kEncodedTail.size()));
  }
  return std::string(v);
}

bool legacyVersion(std::string_view v) {
  for (std::string_view s : mcp::kProtocolVersions) {
    if (v == s) return true;
  }
  return false;
}

// The member of params a method's Mcp-Name header repeats, if it has one.
std::optional<std::string_view> namedBy(std::string_view method) {
  if (method == "tools/call" || method == "prompts/get") return "name";
  if (method == "resources/read") return "uri";
  return std::nullopt;
}

// Why the headers do not match the body, or nothing when they do.
std::optional<std::string> headerMismatch(const HttpRequest& r, const jsonrpc::Message& m) {
  struct Check {
    std::string_view header;
    std::optional<std::string_view> body;  // none: the body has no such value to compare with
  };
  std::optional<std::string_view> version = modern::RequestedVersion(m.params);
  std::optional<std::string_view> name;
  if (std::optional<std::string_view> member = namedBy(m.method); member && m.params.is_object()) {
    const json::Value* v = m.params.get_object().if_contains(*member);
    if (v != nullptr && v->is_string()) name = std::string_view(v->get_string());
  }
  const Check checks[] = {
      {"MCP-Protocol-Version", version},
      {"Mcp-Method", std::string_view(m.method)},
      {"Mcp-Name", name},
  };
  for (const Check& c : checks) {
    if (!c.body) continue;
    std::string_view raw = r.headers.Get(c.header);
    if (raw.empty()) return "missing " + std::string(c.header) + " header";
    std::optional<std::string> value = headerValue(raw);
    if (!value) return std::string(c.header) + " header is not valid base64: " + util::Quote(raw);
    if (*value != *c.body) {
      return std::string(c.header) + " header " + util::Quote(*value) + " does not match the body's " +
             util::Quote(*c.body);
    }
  }
  return std::nullopt;
}

// A JSON-RPC error as the whole answer, never with a session.
void writeModernError(HttpResponse& w, unsigned status, const jsonrpc::ID& id, std::int64_t code,
                      std::string_view message, const json::Value& data = nullptr) {
  w.headers.Del("Mcp-Session-Id");
  w.headers.Set("Content-Type", "application/json");
  w.status = status;
  w.body.clear();
  jsonrpc::AppendError(w.body, id, code, message, data);
}

// The HTTP status of an error the core answered with: the revision's own refusals are the client's
// fault (400), an unknown method is 404, and anything else is an answer like a result.
unsigned statusOf(std::string_view errorReply) {
  boost::system::error_code ec;
  json::Value v = boost::json::parse(boost::json::string_view(errorReply.data(), errorReply.size()), ec);
  const json::Value* code = nullptr;
  if (!ec && v.is_object()) {
    if (const json::Value* e = v.get_object().if_contains("error"); e != nullptr && e->is_object()) {
      code = e->get_object().if_contains("code");
    }
  }
  if (code == nullptr || !code->is_int64()) return 200;
  switch (code->get_int64()) {
    case jsonrpc::kMethodNotFound:
      return 404;
    case jsonrpc::kParseError:
    case jsonrpc::kInvalidRequest:
    case modern::kHeaderMismatch:
    case modern::kMissingClientCapability:
    case modern::kUnsupportedProtocolVersion:
      return 400;
    default:
      return 200;
  }
}

}  // namespace

bool McpMessageHandler::TakesModern(const HttpRequest& r) const {
  if (!modernCore) return false;
  if (!r.headers.Get("Mcp-Session-Id").empty()) return false;  // a session began with initialize
  std::optional<std::string> version = headerValue(r.headers.Get("MCP-Protocol-Version"));
  if (!version || version->empty()) return false;
  if (*version == modern::kProtocolVersion) return true;
  if (legacyVersion(*version) || r.method != "POST") return false;
  // A version nobody here speaks: a client of the older revisions is refused as they refuse it, and
  // one that sent modern _meta gets the list of versions to choose from in this revision's form.
  boost::system::error_code ec;
  json::Value body = boost::json::parse(boost::json::string_view(r.body.data(), r.body.size()), ec);
  if (ec || !body.is_object()) return false;
  const json::Value* params = body.get_object().if_contains("params");
  return params != nullptr && modern::CarriesModernMeta(*params);
}

Status McpMessageHandler::handleModernInternal(HttpResponse& w, HttpRequest& r) const {
  if (r.method != "POST") {
    // No stream to open and no session to end in this revision.
    writeModernError(w, 405, {}, jsonrpc::kInvalidRequest,
                     "Method not allowed: " + r.method + " is not served in protocol version " +
                         std::string(modern::kProtocolVersion) + ", which sends every request as a POST");
    w.headers.Set("Allow", "POST");
    return {};
  }
  Result<jsonrpc::Message> read = modernCore->Read(r.body);
  std::string().swap(r.body);
  if (!read.ok()) {
    logger.Error("failed to parse MCP request", {{"error", read.error()}});
    writeModernError(w, 400, {}, jsonrpc::kParseError, "Parse error: " + read.error().message());
    return {};
  }
  jsonrpc::Message& m = read.value();
  logger.Info("received MCP request", {{"method", m.method},
                                       {"id", m.id.value},
                                       {"protocol_version", std::string(modern::kProtocolVersion)},
                                       {"remote_addr", r.remoteAddr}});
  if (m.kind == jsonrpc::Kind::Invalid) {
    writeModernError(w, 400, m.id, jsonrpc::kInvalidRequest, "Invalid Request: " + m.problem);
    return {};
  }
  if (m.kind != jsonrpc::Kind::Request) {  // nobody waits for an answer
    w.status = 202;
    w.body.clear();
    return {};
  }

  // A request without the required _meta is refused before its headers are compared with it: the
  // comparison needs the version the _meta names.
  std::optional<modern::Refusal> refused = modern::CheckMeta(m.params);
  if (refused && refused->code == jsonrpc::kInvalidParams) {
    writeModernError(w, 400, m.id, refused->code, refused->message, refused->data);
    return {};
  }
  if (std::optional<std::string> mismatch = headerMismatch(r, m)) {
    logger.Warn("MCP request headers do not match its body", {{"error", *mismatch}, {"remote_addr", r.remoteAddr}});
    writeModernError(w, 400, m.id, modern::kHeaderMismatch, "Header mismatch: " + *mismatch);
    return {};
  }
  if (refused) {
    writeModernError(w, 400, m.id, refused->code, refused->message, refused->data);
    return {};
  }

  respond(*modernCore, w, read, nullptr, [](HttpResponse& w, Reply reply) {
    if (!reply.text) return;
    w.headers.Del("Mcp-Session-Id");
    w.headers.Set("Content-Type", "application/json");
    w.status = reply.isError ? statusOf(*reply.text) : 200;
    w.body = std::move(*reply.text);
  });
  return {};
}

}  // namespace harborvault::http
