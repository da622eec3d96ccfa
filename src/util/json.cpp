#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace harborvault::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// True when any of the eight bytes needs attention: a control character, '"', '\\' or a byte of a
// multi-byte sequence. Lets plain ASCII text be copied eight bytes at a time.
inline bool needsAttention(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | control | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\'))) != 0;
}

// Length of the valid UTF-8 sequence starting at p (2 to 4), or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
inline std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void Writer::String(std::string_view s) {
  if (checkOnly) {
    if (out.size() >= kSpillBytes) out.clear();  // keys and punctuation only; nothing reads them
    return;
  }
  out.push_back('"');
  StringContent(s);
  out.push_back('"');
  Spill();
}

void Writer::StringContent(std::string_view s) {
  if (checkOnly) return;
  // Room for the text and some escapes; grow geometrically so that a large string followed by the
  // rest of its record is not copied a second time. With a sink the buffer never holds more than
  // about one spill.
  if (!presized) {
    std::size_t room = s.size() + s.size() / 16 + 16;
    if (sink != nullptr) room = std::min(room, kSpillBytes + kSpillBytes / 16);
    std::size_t need = out.size() + room;
    if (need > out.capacity()) out.reserve(std::max(need, out.capacity() * 2));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&](const unsigned char* upTo) {
    if (upTo > run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  while (p < end) {
    // p is at a character boundary here, so the text so far can go to the sink.
    if (sink != nullptr && out.size() + static_cast<std::size_t>(p - run) >= kSpillBytes) {
      flush(p);
      run = p;
      sink->Take(out);
    }
    const auto* plainEnd = sink != nullptr && static_cast<std::size_t>(end - p) > kSpillBytes ? p + kSpillBytes : end;
    while (plainEnd - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (needsAttention(w)) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush(p);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      run = ++p;
      continue;
    }
    std::size_t n = utf8Length(p, end);
    if (n == 0) {
      flush(p);
      out += "\\ufffd";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; they are escaped so the output can be embedded.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  flush(end);
}

void StringContentSink::Take(std::string& out) {
  // Keep back a multi-byte sequence whose end is still to come: escaped now, its bytes would each
  // count as invalid.
  std::size_t cut = out.size();
  for (std::size_t back = 1; back <= 3 && back <= out.size(); ++back) {
    auto c = static_cast<unsigned char>(out[out.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) cut = out.size() - back;
    break;
  }
  outer.StringContent(std::string_view(out).substr(0, cut));
  out.erase(0, cut);
  outer.Spill();
}

void StringContentSink::Finish(std::string& out) {
  outer.StringContent(out);
  out.clear();
}

void Writer::Int(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    if (failure.empty()) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      failure = "json: unsupported value: " + std::string(buf, r.ptr);
    }
    out += "null";
    return;
  }
  // Plain decimal for ordinary magnitudes, exponent form for very small or large ones; both the
  // shortest digits that read back to the same double (1 stays 1, 1.5 stays 1.5).
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
}

void Writer::Any(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(v.get_bool());
      break;
    case boost::json::kind::int64:
      Int(v.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(v.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(v.get_double());
      break;
    case boost::json::kind::string:
      String(std::string_view(v.get_string()));
      break;
    case boost::json::kind::array: {
      Raw('[');
      bool first = true;
      for (const Value& e : v.get_array()) {
        if (!first) Raw(',');
        first = false;
        Any(e);
      }
      Raw(']');
      break;
    }
    case boost::json::kind::object: {
      Raw('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) Raw(',');
        first = false;
        String(std::string_view(kv.key()));
        Raw(':');
        Any(kv.value());
      }
      Raw('}');
      break;
    }
  }
}

void Writer::Time(const harborvault::Time& t) {
  out.push_back('"');
  AppendRFC3339Nano(out, t);
  out.push_back('"');
}

Value reparseNumber(double v) {
  std::string text;
  Writer w(text);
  w.Double(v);
  boost::system::error_code ec;
  Value again = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Value(v);
  return again;
}

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const Value& got, std::string_view want, const ReadContext& ctx) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(got);
  if (got.is_double()) {
    std::string text;
    Writer w(text);
    w.Double(got.get_double());
    msg = "json: cannot unmarshal number " + text;
  }
  if (ctx.key.empty()) {
    msg += " into value of type ";
  } else {
    msg += " into field ";
    msg += ctx.record;
    msg += '.';
    msg += ctx.key;
    msg += " of type ";
  }
  msg += want;
  return Error(std::move(msg));
}

Value normaliseAny(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return Value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(v.get_array().size());
      for (const Value& e : v.get_array()) out.push_back(normaliseAny(e));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      out.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) out.emplace(kv.key(), normaliseAny(kv.value()));
      return out;
    }
    default:
      return v;
  }
}

// Parse lives in json_parse.cpp: it builds the DOM with its own handler.

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status checkKeys(std::string_view record, const std::vector<std::string_view>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string_view k = keys[i];
    if (k.empty()) return Error(std::string(record) + ": empty JSON key");
    for (char c : k) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
        return Error(std::string(record) + ": JSON key \"" + std::string(k) + "\" needs escaping");
      }
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[j] == k) return Error(std::string(record) + ": duplicate JSON key \"" + std::string(k) + "\"");
    }
  }
  return {};
}

}  // namespace harborvault::json
