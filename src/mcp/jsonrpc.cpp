/*
 * Sorts a parsed message into its kind, finds an id's digits again in the raw text, and writes
 * reply envelopes into a buffer the caller owns. Classify works on the parsed value, while
 * MemberText scans the unparsed text, because a number that became a double no longer holds its
 * digits. KeepNumberText joins the two, so it has to be given the very text its id was parsed
 * from, before a reply is written with that id. WriteID then prefers the kept text over the value.
 * The functions share no state.
 */
#include "mcp/jsonrpc.hpp"

#include <utility>

namespace harborvault::mcp::jsonrpc {
namespace {

bool usableID(const json::Value& id) { return id.is_string() || id.is_number(); }

// An id that is neither string nor number is dropped here, so the message keeps a null id.
Message invalid(json::Value id, std::string problem) {
  Message m;
  m.kind = Kind::Invalid;
  if (usableID(id)) m.id.value = std::move(id);
  m.problem = std::move(problem);
  return m;
}

}  // namespace

// Order matters: a message without a method is sorted first, then one without an id, and only what
// remains is checked as a request. The id is checked ahead of the other members so that their
// refusals can carry it: {"id":7,"method":"x"} is Invalid with id 7, but {"id":true,"method":"x"}
// is Invalid with a null id.
Message Classify(json::Value&& message) {
  if (message.is_array()) return invalid(nullptr, "batches are not supported");
  if (!message.is_object()) return invalid(nullptr, "a message must be a JSON object");
  boost::json::object& obj = message.get_object();

  auto* method = obj.if_contains("method");
  auto* id = obj.if_contains("id");
  if (method == nullptr) {
    // Without this test {"id":1,"result":{}} would come out as Invalid with "missing method"
    // rather than as a Response.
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
  // An explicit null counts as absent params; a string, number or boolean is refused.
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
  m.id.value = std::move(*id);
  m.method.assign(method->get_string().data(), method->get_string().size());
  if (params) m.params = std::move(*params);
  return m;
}

namespace {

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Past the string that starts at t[i] (a quote).
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // Steps over the escaped character, so that the middle quote of "a\"b" does not end the
    // string.
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Past the value that starts at t[i].
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the text is valid JSON.
    // Strings are skipped whole, or the brace inside {"a":"}"} would end the object early.
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null has no closing mark of its own, so it runs up to a comma,
  // closing bracket or whitespace.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> MemberText(std::string_view t, std::string_view key, bool foldCase) {
  std::optional<std::string_view> found;
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return found;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    std::size_t keyEnd = skipString(t, i);
    // Strips both quotes: for {"id":1} i is 1 and keyEnd is 5, which leaves the 2 characters at
    // position 2.
    std::string_view raw = t.substr(i + 1, keyEnd - i - 2);
    std::string decoded;
    if (raw.find('\\') != std::string_view::npos) {  // an escaped key: let the reader spell it out
      boost::system::error_code ec;
      json::Value k = boost::json::parse(boost::json::string_view(t.data() + i, keyEnd - i), ec);
      if (!ec && k.is_string()) decoded.assign(k.get_string().data(), k.get_string().size());
      // raw now views decoded, so decoded has to outlive the comparison below.
      raw = decoded;
    }
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') break;
    i = skipSpace(t, i + 1);
    std::size_t valueEnd = skipValue(t, i);
    // The scan goes on after a match, so with {"id":1,"id":2} the result is 2. The view points
    // into t and lives no longer than it.
    if (foldCase ? json::equalFoldASCII(raw, key) : raw == key) found = t.substr(i, valueEnd - i);
    i = skipSpace(t, valueEnd);
    if (i >= t.size() || t[i] != ',') break;
    i = skipSpace(t, i + 1);
  }
  return found;
}

void KeepNumberText(ID& id, std::string_view message, bool foldCase) {
  // Integers the reader held exactly are written back the same; only a double may differ.
  if (!id.value.is_double()) return;
  // Copied into a string, so the id may outlive the message text.
  if (std::optional<std::string_view> text = MemberText(message, "id", foldCase)) id.number = std::string(*text);
}

void WriteID(json::Writer& w, const ID& id) {
  if (!id.number.empty()) {
    // Written unquoted and unchecked, so number may hold nothing but a JSON number's text.
    w.Raw(id.number);
  } else {
    w.Any(id.value);
  }
}

std::string IDKey(const json::Value& id) {
  std::string key;
  json::Writer w(key);
  w.Any(id);
  return key;
}

// Leaves the object open: the caller has to append exactly one JSON value before EndResult adds
// the brace.
void BeginResult(std::string& out, const ID& id, bool leaveOutNull) {
  json::Writer w(out);
  w.Raw(R"({"jsonrpc":"2.0")");
  if (!(leaveOutNull && id.isNull())) {
    w.Raw(R"(,"id":)");
    WriteID(w, id);
  }
  w.Raw(R"(,"result":)");
}

void EndResult(std::string& out) { out.push_back('}'); }

void AppendError(std::string& out, const ID& id, std::int64_t code, std::string_view message, const json::Value& data,
                 bool leaveOutNull) {
  json::Writer w(out);
  w.Raw(R"({"jsonrpc":"2.0")");
  if (!(leaveOutNull && id.isNull())) {
    w.Raw(R"(,"id":)");
    WriteID(w, id);
  }
  w.Raw(R"(,"error":{"code":)");
  w.Int(code);
  w.Raw(R"(,"message":)");
  w.String(message);
  if (!data.is_null()) {
    w.Raw(R"(,"data":)");
    w.Any(data);
  }
  // The first brace closes the error object, the second the whole reply.
  w.Raw("}}");
}

}  // namespace harborvault::mcp::jsonrpc
