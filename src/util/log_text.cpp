#include "util/log_text.hpp"

#include <optional>

#include "util/redact.hpp"

namespace harborvault::util {
namespace {

// Redaction looks this far past the cut, so a credential the cut runs through is still recognised
// by what follows it (a URL's "@host", the rest of a token).
constexpr std::size_t kRedactionLookahead = 4096;

// The longest prefix of at most n bytes that does not end inside a UTF-8 sequence.
std::string_view prefixOnBoundary(std::string_view text, std::size_t n) {
  if (n >= text.size()) return text;
  std::size_t end = n;
  // Back off continuation bytes to the sequence's lead byte, which then starts what is cut.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  return text.substr(0, end);
}

// "Bearer", "-H Authorization:": the next argument is the credential itself.
bool announcesCredential(std::string_view item) {
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  if (item.ends_with("Bearer")) {
    std::size_t start = item.size() - 6;
    return start == 0 || item[start - 1] == ' ' || item[start - 1] == '\t' || item[start - 1] == ':';
  }
  if (item.empty() || item.back() != ':') return false;
  item.remove_suffix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  std::size_t start = item.find_last_of(" \t");
  return IsCredentialHeader(start == std::string_view::npos ? item : item.substr(start + 1));
}

void writeMore(json::Writer& w, std::size_t more) { w.String("...[" + std::to_string(more) + " more]"); }

}  // namespace

void WriteLogText(json::Writer& w, std::string_view text) {
  if (text.size() <= kMaxLoggedText) {
    if (std::optional<std::string> r = RedactSecrets(text)) {
      w.String(*r);
    } else {
      w.String(text);  // the common case: no copy
    }
    return;
  }
  std::string shown = RedactedSecrets(prefixOnBoundary(text, kMaxLoggedText + kRedactionLookahead));
  shown.resize(prefixOnBoundary(shown, kMaxLoggedText).size());
  shown += "...[cut: " + std::to_string(text.size()) + " bytes in all]";
  w.String(shown);
}

void WriteLogList(json::Writer& w, const std::vector<std::string>& items) {
  std::string& out = w.buffer();
  out += '[';
  const std::size_t n = std::min(items.size(), kMaxLoggedItems);
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out += ',';
    if (k > 0 && announcesCredential(items[k - 1])) {
      w.String(kRedacted);
    } else {
      WriteLogText(w, items[k]);
    }
  }
  if (items.size() > n) {
    out += ',';
    writeMore(w, items.size() - n);
  }
  out += ']';
}

void WriteLogValue(json::Writer& w, const json::Value& value) {
  std::string& out = w.buffer();
  switch (value.kind()) {
    case boost::json::kind::string:
      WriteLogText(w, value.get_string());
      return;
    case boost::json::kind::array: {
      const boost::json::array& a = value.get_array();
      out += '[';
      const std::size_t n = std::min(a.size(), kMaxLoggedItems);
      for (std::size_t k = 0; k < n; ++k) {
        if (k) out += ',';
        WriteLogValue(w, a[k]);
      }
      if (a.size() > n) {
        out += ',';
        writeMore(w, a.size() - n);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const boost::json::object& o = value.get_object();
      out += '{';
      std::size_t k = 0;
      for (const auto& kv : o) {
        if (k == kMaxLoggedItems) {
          out += ",\"...\":";
          writeMore(w, o.size() - k);
          break;
        }
        if (k++) out += ',';
        WriteLogText(w, kv.key());
        out += ':';
        if (IsCredentialHeader(kv.key()) || IsSecretName(kv.key())) {
          // Whatever the value is (a text, a list of texts), none of it reaches the log.
          w.String(kRedacted);
        } else {
          WriteLogValue(w, kv.value());
        }
      }
      out += '}';
      return;
    }
    default:
      w.Any(value);
      return;
  }
}

}  // namespace harborvault::util
