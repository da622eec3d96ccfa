// json::Parse: text to a DOM at a peak of about the text's size on top of the text itself.
// Boost.JSON's own parser gathers a string that has escapes (any text with a line end in it) on
// its temporary stack, which doubles as it grows, and then copies it into the DOM: a 100 MiB file
// content sent to create_file cost 300 MiB beside the request's body. Here the string grows in
// its final place; once it is large it is given room for the rest of the input at once, which
// only the bytes written of it occupy, so it is never copied again.
#include <boost/json/basic_parser_impl.hpp>
#include <string>

#include "util/json.hpp"

namespace harborvault::json {
namespace {

namespace bj = boost::json;

// Past this a string being gathered reserves room for all the input that may still follow.
constexpr std::size_t kLargeString = std::size_t{1} << 20;

// Builds the DOM as the parser reports it: containers on a stack, each finished value attached to
// the one below (an object keeps a repeated key at its first place with its last value, as
// Boost.JSON's parser does).
class DomBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  explicit DomBuilder(std::size_t inputSize) : inputSize(inputSize) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    stack.push_back(Frame{bj::value(bj::object_kind), {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return finishContainer(); }
  bool on_array_begin(bj::error_code&) {
    stack.push_back(Frame{bj::value(bj::array_kind), {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return finishContainer(); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    stack.back().key.assign(key);
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    grow(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (!gathering) return attach(bj::value(bj::string(s)));
    grow(s);
    gathering = false;
    bj::value v(std::move(pending));
    pending = bj::string();
    return attach(std::move(v));
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) { return attach(bj::value(i)); }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) { return attach(bj::value(u)); }
  bool on_double(double d, bj::string_view, bj::error_code&) { return attach(bj::value(d)); }
  bool on_bool(bool b, bj::error_code&) { return attach(bj::value(b)); }
  bool on_null(bj::error_code&) { return attach(bj::value(nullptr)); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bj::value root;

 private:
  struct Frame {
    bj::value container;  // an object or an array
    std::string key;      // an object's key waiting for its value
  };

  void grow(bj::string_view s) {
    gathering = true;
    const std::size_t need = pending.size() + s.size();
    if (need > kLargeString && pending.capacity() < inputSize && need <= inputSize) {
      // The decoded string is never longer than the input it comes from.
      pending.reserve(std::min<std::size_t>(inputSize, bj::string::max_size()));
    }
    pending.append(s);
  }

  bool attach(bj::value v) {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack.back();
    if (top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
    } else {
      top.container.get_object().insert_or_assign(top.key, std::move(v));
    }
    return true;
  }

  bool finishContainer() {
    bj::value done = std::move(stack.back().container);
    stack.pop_back();
    return attach(std::move(done));
  }

  const std::size_t inputSize;
  std::vector<Frame> stack;
  std::string key;
  bj::string pending;
  bool gathering = false;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  bj::parse_options opts;
  opts.max_depth = 10000;
  bj::basic_parser<DomBuilder> parser(opts, text.size());
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return Error("json: " + ec.message());
  return std::move(parser.handler().root);
}

}  // namespace harborvault::json
