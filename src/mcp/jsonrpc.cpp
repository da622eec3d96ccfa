#include "mcp/jsonrpc.hpp"

#include <utility>

namespace harborvault::mcp::jsonrpc {
namespace {

bool usableID(const json::Value& id) { return id.is_string() || id.is_number(); }

Message invalid(json::Value id, std::string problem) {
  Message m;
  m.kind = Kind::Invalid;
  if (usableID(id)) m.id = std::move(id);
  m.problem = std::move(problem);
  return m;
}

}  // namespace

Message Classify(json::Value&& message) {
  if (message.is_array()) return invalid(nullptr, "batches are not supported");
  if (!message.is_object()) return invalid(nullptr, "a message must be a JSON object");
  boost::json::object& obj = message.get_object();

  auto* method = obj.if_contains("method");
  auto* id = obj.if_contains("id");
  if (method == nullptr) {
    if (obj.contains("result") || obj.contains("error")) {
      Message m;
      m.kind = Kind::Response;
      return m;
    }
    return invalid(id ? std::move(*id) : nullptr, "missing method");
  }

  auto* version = obj.if_contains("jsonrpc");
  bool versionOK = version && version->is_string() && version->get_string() == "2.0";
  json::Value* params = obj.if_contains("params");
  bool paramsOK = params == nullptr || params->is_object() || params->is_array() || params->is_null();

  if (id == nullptr) {
    // Without an id nobody waits for an answer, so even a malformed notification gets none.
    Message m;
    m.kind = Kind::Notification;
    if (method->is_string() && versionOK && paramsOK) {
      m.method.assign(method->get_string().data(), method->get_string().size());
      if (params) m.params = std::move(*params);
    } else {
      m.problem = "malformed notification";
    }
    return m;
  }

  if (!usableID(*id)) return invalid(nullptr, "id must be a string or a number");
  if (!versionOK) return invalid(std::move(*id), "jsonrpc must be \"2.0\"");
  if (!method->is_string()) return invalid(std::move(*id), "method must be a string");
  if (!paramsOK) return invalid(std::move(*id), "params must be an object or an array");

  Message m;
  m.kind = Kind::Request;
  m.id = std::move(*id);
  m.method.assign(method->get_string().data(), method->get_string().size());
  if (params) m.params = std::move(*params);
  return m;
}

std::string IDKey(const json::Value& id) {
  std::string key;
  json::Writer w(key);
  w.Any(id);
  return key;
}

void BeginResult(std::string& out, const json::Value& id) {
  json::Writer w(out);
  w.Raw(R"({"jsonrpc":"2.0","id":)");
  w.Any(id);
  w.Raw(R"(,"result":)");
}

void EndResult(std::string& out) { out.push_back('}'); }

void AppendResult(std::string& out, const json::Value& id, std::string_view resultJSON) {
  BeginResult(out, id);
  out.append(resultJSON);
  EndResult(out);
}

void AppendError(std::string& out, const json::Value& id, std::int64_t code, std::string_view message,
                 const json::Value& data) {
  json::Writer w(out);
  w.Raw(R"({"jsonrpc":"2.0","id":)");
  w.Any(id);
  w.Raw(R"(,"error":{"code":)");
  w.Int(code);
  w.Raw(R"(,"message":)");
  w.String(message);
  if (!data.is_null()) {
    w.Raw(R"(,"data":)");
    w.Any(data);
  }
  w.Raw("}}");
}

}  // namespace harborvault::mcp::jsonrpc
