/*
 * Turns a JSON Schema document into a tree of Schema nodes, then checks tool arguments against
 * that tree. Compile walks the document recursively, one node per subschema, and stops at the
 * first thing it refuses. check walks a value and the tree side by side and returns the first
 * mismatch with the path to it. PrepareArguments fills in defaults and lets check rewrite whole
 * numbers, while Validate takes the same walk without writing. A finished tree is handed out as
 * const, so checking leaves nothing behind in it.
 */
#include "mcp/schema_check.hpp"

#include <boost/regex.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "util/strings.hpp"

namespace harborvault::mcp {

// boost::regex rather than std::regex: libstdc++ matches recursively and overflows the stack on a
// subject of a few tens of kilobytes (a long URL would end the process); Boost's matcher is not
// recursive and gives up with an exception on runaway patterns. With no_mod_m and no_mod_s, '^',
// '$' and '.' behave as in ECMAScript, the dialect JSON Schema patterns are written in.
struct Schema::CompiledPattern {
  boost::regex re;
};

namespace {

using boost::json::kind;

// These can change which values fit, and check has no code for them. compile looks only for the
// key, whatever its value, and does so again for each nested schema. A keyword that gains support
// in check must leave this list.
constexpr std::string_view kUnsupported[] = {
    "$ref",
    "anyOf",
    "oneOf",
    "allOf",
    "not",
    "if",
    "then",
    "else",
    "const",
    "multipleOf",
    "minItems",
    "maxItems",
    "uniqueItems",
    "contains",
    "minContains",
    "maxContains",
    "prefixItems",
    "patternProperties",
    "propertyNames",
    "dependentRequired",
    "dependentSchemas",
    "dependencies",
    "minProperties",
    "maxProperties",
    "unevaluatedProperties",
    "unevaluatedItems",
};

std::string formatValue(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Any(v);
  // A 100 MiB argument must not come back whole inside an error message.
  constexpr std::size_t kShown = 80;
  if (out.size() > kShown) {
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string formatNumber(double d) {
  std::string out;
  json::Writer w(out);
  w.Double(d);
  return out;
}

// Judges by value, not by how the number was written: 3.0 counts as an integer, 3.5 does not. The
// isfinite test matters because floor of infinity equals infinity.
bool isIntegral(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// Names the kind for "expected ..., got ..." messages, in the words schemas use. A whole double
// reads as "integer", so 2.5 given for an integer is reported as "number".
std::string kindOf(const json::Value& v) {
  switch (v.kind()) {
    case kind::null:
      return "null";
    case kind::bool_:
      return "boolean";
    case kind::object:
      return "object";
    case kind::array:
      return "array";
    case kind::string:
      return "string";
    default:
      return isIntegral(v) ? "integer" : "number";
  }
}

// The caller must have made sure that v is a number, since the last line takes whatever is not an
// integer to be a double.
double asDouble(const json::Value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Lengths in JSON Schema are in characters, not bytes. Skipping continuation bytes (binary
// 10xxxxxx) counts each character once: "é" is the bytes C3 A9 and gives 1.
std::int64_t countCodePoints(std::string_view s) {
  std::int64_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// An empty path stands for the whole arguments value, which has no name to quote.
Error failAt(const std::string& path, const std::string& text) {
  if (path.empty()) return Error("arguments: " + text);
  return Error("argument " + util::Quote(path) + ": " + text);
}

// Builds dotted paths such as "options.depth"; a top-level member is just its own name, with no
// leading dot.
std::string memberPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string p = parent;
  p += '.';
  p += key;
  return p;
}

// Three outcomes: an error for a value of the wrong kind, an empty optional when the keyword is
// absent, and otherwise the number.
Result<std::optional<double>> numberKeyword(const boost::json::object& obj, std::string_view key,
                                            const std::string& where) {
  const json::Value* v = obj.if_contains(key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return Error(where + ": \"" + std::string(key) + "\" must be a number");
  return std::optional<double>(asDouble(*v));
}

Result<std::optional<std::int64_t>> lengthKeyword(const boost::json::object& obj, std::string_view key,
                                                  const std::string& where) {
  const json::Value* v = obj.if_contains(key);
  if (v == nullptr) return std::optional<std::int64_t>();
  // isIntegral comes first so that asDouble only ever sees a number. A bound written as 5.0 is
  // accepted as 5.
  if (!isIntegral(*v) || asDouble(*v) < 0) {
    return Error(where + ": \"" + std::string(key) + "\" must be a non-negative integer");
  }
  // A bound past what a length can be bounds nothing; converting it as it stands would overflow.
  const double d = asDouble(*v);
  // The largest int64, 2^63 - 1, has no exact double, so the limit is 2^63 itself and the test is
  // >=. A maxLength of 1e30 becomes the largest int64.
  constexpr double kPastInt64 = 9223372036854775808.0;  // 2^63
  if (d >= kPastInt64) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  return std::optional<std::int64_t>(static_cast<std::int64_t>(d));
}

}  // namespace

// Starts the recursion with "schema" as the place named in errors, and makes the finished root
// const for its users.
Result<std::shared_ptr<const Schema>> Schema::Compile(const json::Value& schema) {
  Result<std::shared_ptr<Schema>> s = compile(schema, "schema");
  if (!s.ok()) return s.error();
  return std::shared_ptr<const Schema>(std::move(s.value()));
}

Result<std::shared_ptr<Schema>> Schema::compile(const json::Value& schema, const std::string& where) {
  if (schema.is_bool()) {
    // true accepts everything; false nothing, which no tool argument could ever satisfy.
    if (schema.get_bool()) return std::make_shared<Schema>();
    return Error(where + ": a schema of false accepts nothing");
  }
  if (!schema.is_object()) return Error(where + ": must be an object");
  const boost::json::object& obj = schema.get_object();
  auto s = std::make_shared<Schema>();

  for (std::string_view bad : kUnsupported) {
    if (obj.contains(bad)) return Error(where + ": keyword \"" + std::string(bad) + "\" is not supported");
  }

  if (const json::Value* t = obj.if_contains("type")) {
    // Each type word adds one bit, so ["string", "null"] gives 32 | 1 = 33 and either kind passes.
    auto addType = [&](const json::Value& word) -> Status {
      if (!word.is_string()) return Error(where + ": \"type\" must be a string or a list of strings");
      std::string_view w(word.get_string());
      if (w == "null")
        s->types |= kNull;
      else if (w == "boolean")
        s->types |= kBoolean;
      else if (w == "object")
        s->types |= kObject;
      else if (w == "array")
        s->types |= kArray;
      else if (w == "number")
        s->types |= kNumber;
      else if (w == "string")
        s->types |= kString;
      else if (w == "integer")
        s->types |= kInteger;
      else
        return Error(where + ": unknown type " + util::Quote(w));
      return {};
    };
    if (t->is_array()) {
      // An empty list would leave types at 0, which check reads as "any type".
      if (t->get_array().empty()) return Error(where + ": \"type\" must not be an empty list");
      for (const json::Value& word : t->get_array()) {
        if (Status st = addType(word); !st.ok()) return st.error();
      }
    } else if (Status st = addType(*t); !st.ok()) {
      return st.error();
    }
  }
  if (const json::Value* n = obj.if_contains("nullable")) {
    // An OpenAPI habit that tool schemas sometimes carry: honour it rather than refuse null.
    if (!n->is_bool()) return Error(where + ": \"nullable\" must be a boolean");
    // Must follow the reading of "type". With types at 0 null is accepted already, and setting the
    // bit would turn "any type" into "only null".
    if (n->get_bool() && s->types != 0) s->types |= kNull;
  }

  if (const json::Value* props = obj.if_contains("properties")) {
    // A null here counts as absent, and so does a null "required" below.
    if (!props->is_null()) {
      if (!props->is_object()) return Error(where + ": \"properties\" must be an object");
      for (const auto& kv : props->get_object()) {
        std::string name(kv.key());
        // The place is named by the property alone, without its parents, so errors from deep
        // inside stay short.
        Result<std::shared_ptr<Schema>> child = compile(kv.value(), "property " + util::Quote(name));
        if (!child.ok()) return child.error();
        s->properties.emplace(std::move(name), std::move(child.value()));
      }
    }
  }
  if (const json::Value* req = obj.if_contains("required")) {
    if (!req->is_null()) {
      if (!req->is_array()) return Error(where + ": \"required\" must be a list of names");
      for (const json::Value& name : req->get_array()) {
        if (!name.is_string()) return Error(where + ": \"required\" must be a list of names");
        // Names are not compared with "properties": a required name without a schema of its own
        // still has to be present.
        s->required.emplace_back(name.get_string());
      }
    }
  }
  if (const json::Value* it = obj.if_contains("items")) {
    if (it->is_array()) return Error(where + ": a list of \"items\" schemas is not supported");
    Result<std::shared_ptr<Schema>> child = compile(*it, where + " items");
    if (!child.ok()) return child.error();
    s->items = std::move(child.value());
  }
  if (const json::Value* ap = obj.if_contains("additionalProperties")) {
    // A boolean is handled here instead of in compile, which refuses false. For
    // additionalProperties, false is meaningful: it closes the object to unlisted members.
    if (ap->is_bool()) {
      s->closed = !ap->get_bool();
    } else {
      Result<std::shared_ptr<Schema>> child = compile(*ap, where + " additionalProperties");
      if (!child.ok()) return child.error();
      s->additional = std::move(child.value());
    }
  }
  if (const json::Value* e = obj.if_contains("enum")) {
    if (!e->is_array() || e->get_array().empty()) return Error(where + ": \"enum\" must be a non-empty list");
    // Copies the allowed values, since the node outlives the schema document it was compiled from.
    s->enumValues.emplace(e->get_array().begin(), e->get_array().end());
  }

  Result<std::optional<double>> mn = numberKeyword(obj, "minimum", where);
  if (!mn.ok()) return mn.error();
  Result<std::optional<double>> mx = numberKeyword(obj, "maximum", where);
  if (!mx.ok()) return mx.error();
  // The exclusive bounds are numbers in their own right. The draft 4 form, true beside a
  // "minimum", is refused as not a number.
  Result<std::optional<double>> xmn = numberKeyword(obj, "exclusiveMinimum", where);
  if (!xmn.ok()) return xmn.error();
  Result<std::optional<double>> xmx = numberKeyword(obj, "exclusiveMaximum", where);
  if (!xmx.ok()) return xmx.error();
  s->minimum = mn.value();
  s->maximum = mx.value();
  s->exclusiveMinimum = xmn.value();
  s->exclusiveMaximum = xmx.value();

  Result<std::optional<std::int64_t>> mnl = lengthKeyword(obj, "minLength", where);
  if (!mnl.ok()) return mnl.error();
  Result<std::optional<std::int64_t>> mxl = lengthKeyword(obj, "maxLength", where);
  if (!mxl.ok()) return mxl.error();
  s->minLength = mnl.value();
  s->maxLength = mxl.value();

  if (const json::Value* p = obj.if_contains("pattern")) {
    if (!p->is_string()) return Error(where + ": \"pattern\" must be a string");
    // Set before compiling because the catch below quotes it; check quotes it again when a value
    // does not match.
    s->patternText.assign(p->get_string().data(), p->get_string().size());
    try {
      s->pattern = std::make_shared<const CompiledPattern>(CompiledPattern{
          boost::regex(s->patternText, boost::regex::ECMAScript | boost::regex::no_mod_m | boost::regex::no_mod_s)});
    } catch (const std::exception& e) {
      return Error(where + ": pattern " + util::Quote(s->patternText) + " does not compile: " + e.what());
    }
  }

  // Has to stay last: check reads the fields filled in above, and a keyword read after this point
  // would not be applied to the default. A null default counts as none.
  if (const json::Value* d = obj.if_contains("default"); d != nullptr && !d->is_null()) {
    json::Value copy = *d;
    if (Status st = s->check(copy, false, ""); !st.ok()) {
      return Error(where + ": default " + formatValue(*d) + " does not fit: " + st.error().message());
    }
    // Stored as written. A default of 3.0 for an integer becomes 3 only when PrepareArguments has
    // inserted it and runs check.
    s->defaultValue = *d;
  }
  return s;
}

// Defaults go in before the check, so a required argument that has a default may be left out. When
// the check fails, args may already hold defaults and rewritten numbers.
Status Schema::PrepareArguments(json::Value& args) const {
  if (args.is_null()) args = boost::json::object();
  if (args.is_object()) {
    boost::json::object& obj = args.get_object();
    for (const auto& [name, prop] : properties) {
      // Only an absent name gets its default. An explicit null counts as present and is checked as
      // null.
      if (!prop->defaultValue.is_null() && !obj.contains(name)) obj[name] = prop->defaultValue;
    }
  }
  return check(args, true, "");
}

Status Schema::Validate(const json::Value& value) const {
  // check only writes when normalising, which is off here.
  return check(const_cast<json::Value&>(value), false, "");
}

// Tests the type first, then enum, then the keywords of the value's own kind. A keyword for
// another kind has no effect: minLength says nothing about a number. Children are checked by
// recursion, with normalise passed down unchanged.
Status Schema::check(json::Value& v, bool normalise, const std::string& path) const {
  if (types != 0) {
    bool ok = false;
    switch (v.kind()) {
      case kind::null:
        ok = types & kNull;
        break;
      case kind::bool_:
        ok = types & kBoolean;
        break;
      case kind::object:
        ok = types & kObject;
        break;
      case kind::array:
        ok = types & kArray;
        break;
      case kind::string:
        ok = types & kString;
        break;
      default:
        // Covers signed, unsigned and double values. "number" takes them all, while "integer"
        // alone takes 3.0 but not 3.5.
        ok = (types & kNumber) || ((types & kInteger) && isIntegral(v));
        break;
    }
    if (!ok) {
      std::string want;
      // Joins the accepted types in the fixed order of the calls below, for example "string or
      // null", whatever order the schema listed them in.
      auto add = [&](unsigned bit, const char* word) {
        if (!(types & bit)) return;
        if (!want.empty()) want += " or ";
        want += word;
      };
      add(kObject, "object");
      add(kArray, "array");
      add(kString, "string");
      add(kInteger, "integer");
      add(kNumber, "number");
      add(kBoolean, "boolean");
      add(kNull, "null");
      return failAt(path, "expected " + want + ", got " + kindOf(v));
    }
    // If "number" is allowed too, the double is left alone. Otherwise the type test has already
    // shown it to be whole, so the cast loses no fraction.
    if (normalise && v.is_double() && (types & kInteger) && !(types & kNumber)) {
      double d = v.get_double();
      // The upper test is strict because 2^63 does not fit an int64. Values outside the range stay
      // doubles, as casting them would be undefined.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) v = static_cast<std::int64_t>(d);
    }
  }

  if (enumValues) {
    bool found = false;
    for (const json::Value& e : *enumValues) {
      // Boost's == holds an integer and a double to be different, so the second test is what lets
      // 1.0 match an enum entry of 1.
      if (e == v || (e.is_number() && v.is_number() && asDouble(e) == asDouble(v))) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string list;
      for (const json::Value& e : *enumValues) {
        if (!list.empty()) list += ", ";
        list += formatValue(e);
      }
      return failAt(path, formatValue(v) + " is not one of " + list);
    }
  }

  if (v.is_number()) {
    double d = asDouble(v);
    if (minimum && d < *minimum)
      return failAt(path, formatValue(v) + " is less than the minimum " + formatNumber(*minimum));
    if (maximum && d > *maximum) {
      return failAt(path, formatValue(v) + " is greater than the maximum " + formatNumber(*maximum));
    }
    if (exclusiveMinimum && d <= *exclusiveMinimum) {
      return failAt(path, formatValue(v) + " must be greater than " + formatNumber(*exclusiveMinimum));
    }
    if (exclusiveMaximum && d >= *exclusiveMaximum) {
      return failAt(path, formatValue(v) + " must be less than " + formatNumber(*exclusiveMaximum));
    }
  } else if (v.is_string()) {
    std::string_view text(v.get_string());
    if (minLength || maxLength) {
      // Counting walks the whole text, so it is done once, and only when there is a bound to
      // compare with.
      std::int64_t n = countCodePoints(text);
      if (minLength && n < *minLength) {
        if (*minLength == 1) return failAt(path, "must not be empty");
        return failAt(path, "must be at least " + std::to_string(*minLength) + " characters long");
      }
      if (maxLength && n > *maxLength) {
        return failAt(path, "must be at most " + std::to_string(*maxLength) + " characters long");
      }
    }
    if (pattern) {
      bool matched = false;
      try {
        // A search, not a full match, as JSON Schema asks: the pattern "b" accepts "abc", and a
        // pattern must carry '^' and '$' to cover the whole text.
        matched = boost::regex_search(text.begin(), text.end(), pattern->re);
      } catch (const std::exception& e) {
        // When Boost gives up on a match the argument is refused, and the exception does not leave
        // check.
        return failAt(path, "cannot be matched against the pattern " + util::Quote(patternText) + ": " + e.what());
      }
      if (!matched) return failAt(path, formatValue(v) + " does not match the pattern " + util::Quote(patternText));
    }
  } else if (v.is_object()) {
    boost::json::object& obj = v.get_object();
    // Runs before the members are looked at, so a missing name is reported ahead of a bad value
    // elsewhere. A member that is null counts as present.
    for (const std::string& name : required) {
      if (!obj.contains(name)) {
        if (path.empty()) return Error("missing required argument " + util::Quote(name));
        return failAt(path, "missing required member " + util::Quote(name));
      }
    }
    // Taken by reference so that numbers rewritten in the recursion land in the caller's value. A
    // member goes to its own schema first, then falls to closed, then to additional; if none
    // applies, it passes unchecked.
    for (auto& kv : obj) {
      std::string_view key(kv.key());
      auto it = properties.find(std::string(key));
      if (it != properties.end()) {
        if (Status st = it->second->check(kv.value(), normalise, memberPath(path, key)); !st.ok()) return st;
      } else if (closed) {
        if (path.empty()) return Error("unexpected argument " + util::Quote(key));
        return failAt(path, "unexpected member " + util::Quote(key));
      } else if (additional) {
        if (Status st = additional->check(kv.value(), normalise, memberPath(path, key)); !st.ok()) return st;
      }
    }
  } else if (v.is_array() && items) {
    boost::json::array& arr = v.get_array();
    for (std::size_t i = 0; i < arr.size(); ++i) {
      // Elements are named by index from 0: "ids[2]" is the third element of ids, and
      // "arguments[0]" is used when the value itself is the array.
      std::string p = path.empty() ? "arguments" : path;
      p += '[' + std::to_string(i) + ']';
      if (Status st = items->check(arr[i], normalise, p); !st.ok()) return st;
    }
  }
  return {};
}

}  // namespace harborvault::mcp
