// The program's one door to JSON. Records declare their fields once, as a table returned by a
// jsonFields(const R*) function found by argument-dependent lookup; the writer and the reader below
// walk that table, so no record has a hand-written encoder.
//
// Writing: fields in declared order; omit-marked fields left out when empty; absent lists, maps and
// references written as null; <, > and & unescaped; each invalid UTF-8 byte as \ufffd; doubles in
// the shortest form that reads back the same (NaN and infinities are an error).
// Reading: keys matched exactly, else without regard to ASCII letter case; unknown keys ignored;
// null leaves a field as it is (resets a nullable one); a value of the wrong kind is an error;
// numbers inside "any" values become doubles.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/time.hpp"

namespace harborvault::json {

using Value = boost::json::value;  // an "any" value; null means absent

inline constexpr unsigned kOmitEmpty = 1;
// Left out only when absent (a nullopt, a null pointer or value); an empty list is still written.
inline constexpr unsigned kOmitAbsent = 2;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags = 0;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return Field<C, M>{key, member, flags};
}

template <class... F>
struct FieldTable {
  std::string_view name;  // the record's type name, used in reading errors
  std::tuple<F...> fields;
};

template <class... F>
constexpr FieldTable<F...> fields(std::string_view name, F... f) {
  return FieldTable<F...>{name, std::tuple<F...>(f...)};
}

template <class T>
concept Record = requires {
  jsonFields(static_cast<const T*>(nullptr));
};

template <class T>
constexpr auto tableOf() {
  return jsonFields(static_cast<const T*>(nullptr));
}

// ---- writing ---------------------------------------------------------------------------------

// Takes a writer's output in pieces. A writer given a sink hands its buffer over once it has grown
// past Writer::kSpillBytes (inside long strings too), so a large value never sits whole in memory.
// Take consumes out, erasing what it used; it may leave a short tail for the next piece.
class Sink {
 public:
  virtual void Take(std::string& out) = 0;

 protected:
  ~Sink() = default;
};

// Appends JSON text to a caller's buffer; a NaN or infinite double sets failed().
class Writer {
 public:
  static constexpr std::size_t kSpillBytes = std::size_t{128} << 10;
  // Only finds out whether a value can be written: strings are skipped and nothing is kept.
  struct CheckOnly {};

  explicit Writer(std::string& out, Sink* sink = nullptr) : out(out), sink(sink) {}
  Writer(std::string& out, CheckOnly) : out(out), checkOnly(true) {}
  // The caller reserved room for everything this writer will write (its size measured with
  // EncodedSize): the writer then never grows the buffer ahead, which would copy the whole text
  // into an allocation twice its size.
  struct Presized {};
  Writer(std::string& out, Presized) : out(out), presized(true) {}
  void String(std::string_view s);
  // The escaped text of s without quotes: one piece of a string written in several.
  void StringContent(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void Bool(bool v) { out += v ? "true" : "false"; }
  void Null() { out += "null"; }
  void Raw(std::string_view s) { out += s; }
  void Raw(char c) { out.push_back(c); }
  void Any(const Value& v);
  void Time(const harborvault::Time& t);
  // Hands the buffer to the sink once it has passed kSpillBytes.
  void Spill() {
    if (sink != nullptr && out.size() >= kSpillBytes) sink->Take(out);
  }
  bool failed() const { return !failure.empty(); }
  const std::string& failureText() const { return failure; }
  std::string& buffer() { return out; }

 private:
  std::string& out;
  Sink* sink = nullptr;
  bool checkOnly = false;
  bool presized = false;
  std::string failure;
};

// The number of bytes write produces, found by writing into a buffer that is emptied at every
// spill: the memory of one spill whatever the size. A writer given the same value writes exactly
// as many bytes.
template <class Fn>
std::size_t EncodedSize(Fn&& write) {
  class Counter final : public Sink {
   public:
    void Take(std::string& out) override {
      total += out.size();
      out.clear();
    }
    std::size_t total = 0;
  } counter;
  std::string scratch;
  Writer w(scratch, &counter);
  write(w);
  return counter.total + scratch.size();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
void writeValue(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) return true;
    using Inner = typename T::value_type;
    if constexpr (IsVector<Inner>::value || IsMap<Inner>::value) return v->empty();
    return false;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsSharedPtr<T>::value) {
    return v == nullptr;
  } else {
    return false;  // records and times are never empty
  }
}

template <class T>
bool isAbsent(const T& v) {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
void writeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Any(v);
  } else if constexpr (std::is_same_v<T, harborvault::Time>) {
    w.Time(v);
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      w.Null();
    } else {
      writeValue(w, *v);
    }
  } else if constexpr (IsVector<T>::value) {
    w.Raw('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Raw(',');
      first = false;
      writeValue(w, e);
    }
    w.Raw(']');
  } else if constexpr (IsMap<T>::value) {
    w.Raw('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) w.Raw(',');
      first = false;
      w.String(k);
      w.Raw(':');
      writeValue(w, e);
    }
    w.Raw('}');
  } else if constexpr (Record<T>) {
    w.Raw('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& member = v.*(f.member);
                if ((f.flags & kOmitEmpty) && isEmpty(member)) return;
                if ((f.flags & kOmitAbsent) && isAbsent(member)) return;
                if (!first) w.Raw(',');
                first = false;
                w.Raw('"');
                w.Raw(f.key);  // keys are plain ASCII, checked by Pretouch
                w.Raw("\":");
                writeValue(w, member);
              }(),
              ...);
        },
        tableOf<T>().fields);
    w.Raw('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON encoding");
  }
}

// Appends the JSON text of v to out; on failure out is left as it was.
template <class T>
Status MarshalTo(std::string& out, const T& v) {
  std::size_t mark = out.size();
  Writer w(out);
  writeValue(w, v);
  if (w.failed()) {
    out.resize(mark);
    return Error(w.failureText());
  }
  return {};
}

// Whether v can be written (no NaN or infinite double in it), found without writing its strings.
template <class T>
bool Writable(const T& v) {
  std::string scratch;
  Writer w(scratch, Writer::CheckOnly{});
  writeValue(w, v);
  return !w.failed();
}

// Turns what an inner writer produces into the content of a string of an outer writer: a record's
// JSON sent as the text of a tool result is escaped a second time on its way out, piece by piece.
class StringContentSink final : public Sink {
 public:
  explicit StringContentSink(Writer& outer) : outer(outer) {}
  // Escapes all of out but a UTF-8 sequence that its next piece completes.
  void Take(std::string& out) override;
  // Escapes the rest.
  void Finish(std::string& out);

 private:
  Writer& outer;
};

// Writes the JSON text of v as a JSON string. v must be Writable.
template <class T>
void WriteAsString(Writer& w, const T& v) {
  w.Raw('"');
  std::string inner;
  StringContentSink escape(w);
  Writer in(inner, &escape);
  writeValue(in, v);
  escape.Finish(inner);
  w.Raw('"');
}

template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  if (Status st = MarshalTo(out, v); !st.ok()) return st.error();
  return out;
}

template <class T>
Result<std::string> MarshalToString(const T& v) {
  return Marshal(v);
}

// ---- reading ---------------------------------------------------------------------------------

// Where a reading error happened: "Record.key" of the innermost field, for the error text.
struct ReadContext {
  std::string_view record;
  std::string_view key;
  // A double read into an integer field counts as the number its JSON text names (5.0 is 5, as
  // the text "5" is): values that went through a reader which makes every number a double.
  bool wholeDoubles = false;
};

// The number v's JSON text reads back as: an integer when that text is one.
Value reparseNumber(double v);

Error typeError(const Value& got, std::string_view want, const ReadContext& ctx);
const char* kindName(const Value& v);
// A deep copy in which every number is a double.
Value normaliseAny(const Value& v);
// Parses text into a DOM (first error wins).
Result<Value> Parse(std::string_view text);

template <class T>
Status readValue(const Value& in, T& out, const ReadContext& ctx);

// Per-record reading table: one entry per field, built once (see Pretouch).
template <class R>
struct ReadTable {
  struct Entry {
    std::string_view key;
    Status (*read)(const Value&, R&, const ReadContext&);
  };
  std::string_view name;
  std::vector<Entry> entries;

  static const ReadTable& Get() {
    static const ReadTable table = build(std::make_index_sequence<std::tuple_size_v<decltype(tableOf<R>().fields)>>{});
    return table;
  }

 private:
  template <std::size_t I>
  static Status readField(const Value& in, R& rec, const ReadContext& ctx) {
    constexpr auto tbl = tableOf<R>();
    constexpr auto f = std::get<I>(tbl.fields);
    return readValue(in, rec.*(f.member), ctx);
  }
  template <std::size_t... I>
  static ReadTable build(std::index_sequence<I...>) {
    constexpr auto tbl = tableOf<R>();
    ReadTable t;
    t.name = tbl.name;
    (t.entries.push_back(Entry{std::get<I>(tbl.fields).key, &readField<I>}), ...);
    return t;
  }
};

bool equalFoldASCII(std::string_view a, std::string_view b);

template <class T>
Status readValue(const Value& in, T& out, const ReadContext& ctx) {
  if constexpr (std::is_same_v<T, Value>) {
    out = normaliseAny(in);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type item{};
    if (Status st = readValue(in, item, ctx); !st.ok()) return st;
    out = std::move(item);
    return {};
  } else if constexpr (IsSharedPtr<T>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    auto item = std::make_shared<std::remove_const_t<typename T::element_type>>();
    if (Status st = readValue(in, *item, ctx); !st.ok()) return st;
    out = std::move(item);
    return {};
  } else {
    if (in.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return {};  // null leaves other fields as they are
    }
    if (ctx.wholeDoubles && in.is_double()) {
      Value again = reparseNumber(in.get_double());
      if (!again.is_double()) return readValue(again, out, ctx);  // an error then names no number
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return typeError(in, "string", ctx);
      const auto& s = in.get_string();
      out.assign(s.data(), s.size());
      return {};
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_bool()) return typeError(in, "bool", ctx);
      out = in.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (in.is_int64()) {
        std::int64_t v = in.get_int64();
        if constexpr (std::is_signed_v<T>) {
          if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
              v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
            return typeError(in, sizeof(T) == 4 ? "int32" : "int64", ctx);
          }
        } else {
          if (v < 0) return typeError(in, "uint64", ctx);
        }
        out = static_cast<T>(v);
        return {};
      }
      if (in.is_uint64()) {
        std::uint64_t v = in.get_uint64();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return typeError(in, std::is_signed_v<T> ? (sizeof(T) == 4 ? "int32" : "int64") : "uint64", ctx);
        }
        out = static_cast<T>(v);
        return {};
      }
      return typeError(in, std::is_signed_v<T> ? (sizeof(T) == 4 ? "int32" : "int64") : "uint64", ctx);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (in.is_double()) {
        out = in.get_double();
      } else if (in.is_int64()) {
        out = static_cast<T>(in.get_int64());
      } else if (in.is_uint64()) {
        out = static_cast<T>(in.get_uint64());
      } else {
        return typeError(in, "float64", ctx);
      }
      return {};
    } else if constexpr (std::is_same_v<T, harborvault::Time>) {
      if (!in.is_string()) return typeError(in, "time", ctx);
      Result<harborvault::Time> t = ParseRFC3339(std::string_view(in.get_string()));
      if (!t.ok()) return t.error();
      out = t.value();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!in.is_array()) return typeError(in, "array", ctx);
      const auto& arr = in.get_array();
      T result;
      result.reserve(arr.size());
      for (const Value& e : arr) {
        typename T::value_type item{};
        if (Status st = readValue(e, item, ctx); !st.ok()) return st;
        result.push_back(std::move(item));
      }
      out = std::move(result);
      return {};
    } else if constexpr (IsMap<T>::value) {
      if (!in.is_object()) return typeError(in, "object", ctx);
      T result;
      for (const auto& kv : in.get_object()) {
        typename T::mapped_type item{};
        if (Status st = readValue(kv.value(), item, ctx); !st.ok()) return st;
        result[std::string(kv.key())] = std::move(item);
      }
      out = std::move(result);
      return {};
    } else if constexpr (Record<T>) {
      const auto& table = ReadTable<T>::Get();
      if (!in.is_object()) return typeError(in, table.name, ReadContext{table.name, {}});
      for (const auto& kv : in.get_object()) {
        std::string_view key(kv.key().data(), kv.key().size());
        const typename ReadTable<T>::Entry* hit = nullptr;
        for (const auto& e : table.entries) {
          if (e.key == key) {
            hit = &e;
            break;
          }
        }
        if (hit == nullptr) {
          for (const auto& e : table.entries) {
            if (equalFoldASCII(e.key, key)) {
              hit = &e;
              break;
            }
          }
        }
        if (hit == nullptr) continue;  // unknown keys are ignored
        if (Status st = hit->read(kv.value(), out, ReadContext{table.name, hit->key, ctx.wholeDoubles}); !st.ok()) {
          return st;
        }
      }
      return {};
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON reading");
    }
  }
}

// Fills target from JSON text; on error target may be partly filled.
template <class T>
Status Unmarshal(std::string_view text, T& target) {
  Result<Value> dom = Parse(text);
  if (!dom.ok()) return dom.error();
  return readValue(dom.value(), target, ReadContext{});
}

// Fills target from an already parsed value.
template <class T>
Status FromValue(const Value& v, T& target) {
  return readValue(v, target, ReadContext{});
}

// The same for a value whose numbers are all doubles: reads as Unmarshal of v's JSON text would,
// without writing that text and parsing it again.
template <class T>
Status FromValueWholeDoubles(const Value& v, T& target) {
  return readValue(v, target, ReadContext{.wholeDoubles = true});
}

// Prepares reading and writing of one record type ahead of first use: builds its reading table
// and checks its keys (non-empty, unique, plain ASCII that needs no escaping).
Status checkKeys(std::string_view record, const std::vector<std::string_view>& keys);

template <Record R>
Status Pretouch() {
  const auto& table = ReadTable<R>::Get();
  std::vector<std::string_view> keys;
  keys.reserve(table.entries.size());
  for (const auto& e : table.entries) keys.push_back(e.key);
  return checkKeys(table.name, keys);
}

}  // namespace harborvault::json
