// Errors as values: the texts a wrap builds, what Is finds through the wrapping, the OS texts
// a PathError carries, and Result's two states.
#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

namespace harborvault {
namespace {

// A category whose texts start the way some libraries' do, for the lower-casing rule.
class TextCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "text"; }
  // The number picks the shape of the text: 1 is a capital followed by small letters, 2 two
  // capitals in a row, 3 a lone capital, 4 no text at all, and any other number a text that
  // already starts small.
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return "Failed to connect";
      case 2:
        return "TLS handshake failed";  // an acronym keeps its capitals
      case 3:
        return "X";
      case 4:
        return "";
      default:
        return "already lower";
    }
  }
};
// A std::error_code holds only a pointer to its category, so the object must outlive every code
// built on it; at namespace scope it does.
const TextCategory kText;

// Each wrap puts its context and ": " before the whole message of what it wraps, so two wraps read
// as three parts. cause() goes down one layer per call and is null at the root.
TEST(Error, WrapBuildsContextColonCauseAndKeepsTheCause) {
  const Error root("root cause");
  const Error once = Wrap("failed to read file", root);
  const Error twice = Wrap("tool failed", once);
  EXPECT_EQ(root.message(), "root cause");
  EXPECT_EQ(root.cause(), nullptr);
  EXPECT_EQ(once.message(), "failed to read file: root cause");
  EXPECT_EQ(twice.message(), "tool failed: failed to read file: root cause");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), once.message());
  ASSERT_NE(twice.cause()->cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->message(), "root cause");

  // The root lies three steps down here: kept, twice, once, root. Replacing the text must not cut
  // that chain.
  const Error kept = WrapKeepText("panic: boom", twice);
  EXPECT_EQ(kept.message(), "panic: boom");  // the caller's text, nothing added
  EXPECT_TRUE(kept.Is(root));
}

TEST(Error, IsComparesIdentityThroughTheWrapping) {
  const Error target("not found");
  const Error copy = target;  // a copy is the same error
  const Error sameText("not found");
  // Built over the copy, not over target itself, so the match below needs identity to survive
  // copying as well as both wraps.
  const Error wrapped = Wrap("lookup", Wrap("index", copy));
  struct Case {
    const char* what;
    // The rows refer to the errors above and do not copy them, so those must outlive the table.
    const Error& err;
    const Error& target;
    bool want;
  };
  const Case cases[] = {
      {"itself", target, target, true},
      {"a copy", copy, target, true},
      {"wrapped twice", wrapped, target, true},
      {"the same text, another error", sameText, target, false},
      {"wrapped, against an error of the same text", wrapped, sameText, false},
      {"a cause does not contain its wrapper", target, wrapped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.Is(c.target), c.want);
  }
}

// A path error reads as operation, space, path, ": " and the system text with its first letter
// lowered, so ENOENT's "No such file or directory" ends up as "no such file or directory".
TEST(Error, OSErrorsKeepTheirCodeAndReadLowerCase) {
  struct Case {
    const char* what;
    Error err;
    std::string message;
    std::errc condition;
  };
  const Case cases[] = {
      {"path error from errno", PathError("open", "/box/a b.txt", ENOENT),
       "open /box/a b.txt: no such file or directory", std::errc::no_such_file_or_directory},
      {"path error from a code", PathError("unlinkat", "/box/d", std::error_code(EACCES, std::generic_category())),
       "unlinkat /box/d: permission denied", std::errc::permission_denied},
      {"an empty path still has its space", PathError("stat", "", ENOTDIR), "stat : not a directory",
       std::errc::not_a_directory},
      {"wrap of a code", Wrap("failed to create file", std::error_code(EEXIST, std::generic_category())),
       "failed to create file: file exists", std::errc::file_exists},
      {"wrap of a path error", Wrap("failed to delete", PathError("remove", "/box/x", EISDIR)),
       "failed to delete: remove /box/x: is a directory", std::errc::is_a_directory},
      {"bare code", FromErrorCode(std::error_code(EIO, std::generic_category())), "input/output error",
       std::errc::io_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_TRUE(c.err.Is(c.condition));
    // No row carries this condition, so an Is that agreed to everything would fail here.
    EXPECT_FALSE(c.err.Is(std::errc::timed_out));
    // The values of std::errc are the errno numbers, which is why the raw code can be compared
    // with the condition's integer.
    EXPECT_EQ(c.err.code().value(), static_cast<int>(c.condition));
  }
  // A wrap keeps the code of the first cause that has one; a plain error has none.
  EXPECT_FALSE(Error("plain").code());
  // With no code anywhere in the chain, no condition may match.
  EXPECT_FALSE(Wrap("ctx", Error("plain")).Is(std::errc::no_such_file_or_directory));
}

// Taken together the rows give the rule: a leading capital is lowered when a small letter or
// nothing follows it, and kept when another capital does.
TEST(Error, OnlyTheFirstLetterOfASystemTextIsLowered) {
  struct Case {
    int ev;
    const char* want;
  };
  const Case cases[] = {
      {1, "failed to connect"}, {2, "TLS handshake failed"}, {3, "x"}, {4, ""}, {5, "already lower"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ev);
    EXPECT_EQ(FromErrorCode(std::error_code(c.ev, kText)).message(), c.want);
    // For the empty text of 4 the result is "ctx: ", separator and trailing space included.
    EXPECT_EQ(Wrap("ctx", std::error_code(c.ev, kText)).message(), std::string("ctx: ") + c.want);
  }
}

TEST(Result, HoldsAValueOrAnErrorNeverBoth) {
  Result<int> value = 42;
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(static_cast<bool>(value));
  EXPECT_EQ(value.value(), 42);
  EXPECT_EQ(*value, 42);

  const Error cause("bad input");
  // An Error converts implicitly to a failed Result, just as the int above became a value, so a
  // function can return either one directly.
  Result<int> failed = cause;
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_TRUE(failed.error().Is(cause));
  // Asking a failed result for its value throws; it does not hand back a default.
  EXPECT_THROW((void)failed.value(), std::bad_variant_access);

  // A value that can only move comes out by moving the result.
  Result<std::unique_ptr<std::string>> owned = std::make_unique<std::string>("text");
  ASSERT_TRUE(owned.ok());
  EXPECT_EQ((*owned)->size(), 4u);
  // A unique_ptr cannot be copied, so value() has to be called on the moved result to give up
  // ownership.
  std::unique_ptr<std::string> taken = std::move(owned).value();
  EXPECT_EQ(*taken, "text");

  // An Error can be the value of nothing: Result<std::string> built from text is a value.
  Result<std::string> text = std::string("not an error");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), 12u);
}

TEST(Result, StatusIsOkUnlessItCarriesAnError) {
  Status fine;
  EXPECT_TRUE(fine.ok());
  const Error cause("disk full");
  Status bad = Wrap("failed to write content", cause);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to write content: disk full");
  Status copy = bad;  // copies share the one error
  EXPECT_TRUE(copy.error().Is(cause));
  // Assigning to the copy replaces only what the copy holds; bad keeps its error.
  copy = Status();
  EXPECT_TRUE(copy.ok());
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace harborvault
