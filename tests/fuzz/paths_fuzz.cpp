// The lexical path layer and Service::confinePath with hostile text: two paths, split at the first
// newline. Cleaning is idempotent and leaves no "." or ".." where none belongs, joining and
// relating agree with cleaning, and every path confinePath accepts lies within the root and is
// the root joined with its relative form.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_tools.hpp"
#include "sandbox/confine/paths.hpp"
#include "sandbox/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace harborvault;
using namespace harborvault::sandbox::confine;

// The shape a clean path has: "/" or "." alone, or components joined by single slashes, none of
// them "." and none ".." except a leading run in a relative path.
bool looksClean(std::string_view c) {
  if (c == "/" || c == ".") return true;
  if (c.empty() || c.back() == '/') return false;
  const bool rooted = c.front() == '/';
  if (rooted) c.remove_prefix(1);
  bool leading = !rooted;
  for (std::size_t i = 0; i <= c.size();) {
    std::size_t j = c.find('/', i);
    if (j == std::string_view::npos) j = c.size();
    std::string_view part = c.substr(i, j - i);
    if (part.empty() || part == ".") return false;
    if (part == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    i = j + 1;
  }
  return true;
}

void checkClean(std::string_view in) {
  const std::string c = CleanPath(in);
  fuzz::Check(looksClean(c), "a cleaned path has no empty, \".\" or misplaced \"..\" component");
  fuzz::Check(CleanPath(c) == c, "cleaning is idempotent");
  fuzz::Check((!in.empty() && in.front() == '/') == (c.front() == '/'), "cleaning keeps a path absolute or relative");
  // ".." above the top of an absolute path goes nowhere, whatever cleaning did first.
  fuzz::Check(CleanPath("/" + std::string(in)) == CleanPath("/" + c), "\"..\" above the top goes nowhere");
}

// A root whose own name holds "..": only whole components may count as a step up.
struct Roots {
  fs::path base;
  std::shared_ptr<sandbox::Service> temp;
  std::shared_ptr<sandbox::Service> slash;  // an operator may give the whole file system
  Roots() {
    base = fs::temp_directory_path() / ("hv_paths_fuzz_" + std::to_string(::getpid()));
    auto made = sandbox::NewService((base / "r..oot").string(), fuzz::QuietLogger());
    if (!made.ok()) std::abort();
    temp = made.value();
    slash = std::make_shared<sandbox::Service>("/", "/", fuzz::QuietLogger());
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

void checkConfined(const sandbox::Service& service, std::string_view request) {
  const std::string& root = service.SandboxDir();
  auto got = service.confinePath(request);
  if (!got.ok()) {
    fuzz::Check(got.error().message() == "invalid path" || got.error().Is(ErrOutsideSandbox()),
                "confinePath refuses as designed");
    return;
  }
  const std::string& abs = got.value().abs;
  const std::string& rel = got.value().rel;
  fuzz::Check(CleanPath(abs) == abs, "confinePath answers a clean path");
  fuzz::Check(Within(abs, root), "confinePath answers a path within the root");
  fuzz::Check(JoinPath(root, rel) == abs, "the root joined with rel is abs");
  fuzz::Check(rel.empty() == (abs == root), "rel is empty for the root alone");
  if (!rel.empty()) {
    fuzz::Check(looksClean(rel) && rel.front() != '/' && rel != ".." && rel.rfind("../", 0) != 0,
                "rel is clean, relative and never steps up");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Roots roots;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view a = in.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  checkClean(a);
  checkClean(b);
  // Cleaning the first part first changes nothing. The second is taken without its leading
  // slashes, which joining drops, so that its ".." still steps back into the first part.
  std::string_view tail = b;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  if (a.empty()) {
    fuzz::Check(JoinPath(a, b) == CleanPath(b), "joining to nothing cleans");
  } else if (!b.empty()) {
    fuzz::Check(JoinPath(a, b) == JoinPath(CleanPath(a), tail.empty() ? "." : CleanPath(tail)),
                "joining after cleaning gives the same path");
  }

  // Two absolute clean paths are always related, and the relation leads back.
  const std::string p = CleanPath("/" + std::string(a));
  const std::string q = CleanPath("/" + std::string(b));
  Result<std::string> r = RelativePath(p, q);
  fuzz::Check(r.ok(), "two absolute paths are always related");
  const std::string& rel = r.value();
  fuzz::Check(looksClean(rel) && rel.front() != '/', "a relative path is clean and relative");
  fuzz::Check(JoinPath(p, rel) == q, "the base joined with the relative path is the target");
  fuzz::Check(Within(q, p) == (rel == "." || (rel != ".." && rel.rfind("../", 0) != 0)),
              "within exactly when the relative path does not step up");
  if (Within(q, p) && Within(p, q)) fuzz::Check(p == q, "two paths within each other are one");

  for (const sandbox::Service* service : {roots.temp.get(), roots.slash.get()}) {
    checkConfined(*service, a);
    checkConfined(*service, in);
  }
  return 0;
}
