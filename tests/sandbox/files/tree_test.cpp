// directory_tree: depth, exclusions by name and by relative path, the entry bound, links shown and
// not followed, and empty directories told apart from unexpanded ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/files/support.hpp"
#include "util/json.hpp"

namespace harborvault {
namespace {

using testutil::Outcome;
using testutil::SandboxTest;
namespace fs = std::filesystem;
using Opt = std::optional<std::int64_t>;

// A tree as one line: a directory "name/", a link "name@", other entries "name", then "{...}"
// with the children when the node has them (an expanded empty directory shows "{}").
std::string render(const types::TreeNode& n) {
  std::string out = n.Name;
  if (n.Type == types::kNodeDirectory) out += "/";
  if (n.Type == types::kNodeSymlink) out += "@";
  if (n.Type == types::kNodeOther) out += "?";
  if (n.Children) {
    out += "{";
    for (std::size_t i = 0; i < n.Children->size(); ++i) out += (i ? " " : "") + render((*n.Children)[i]);
    out += "}";
  }
  return out;
}

std::string show(const Result<types::DirectoryTreeResponse>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return render(r->Tree) + " entries=" + std::to_string(r->Entries) + (r->Truncated ? " truncated" : "");
}

class TreeTest : public SandboxTest {
 protected:
  TreeTest() {
    WriteFile("p/a.txt", "abc");
    WriteFile("p/b/c.txt", "c");
    WriteFile("p/b/d/e.txt", "e");
    WriteFile("p/b/d/f/g.txt", "g");
    WriteFile("p/node_modules/x.js", "x");
    fs::create_directories(root / "p/empty");
    fs::create_symlink("a.txt", root / "p/link");
    fs::create_symlink("b", root / "p/dirlink");
  }
};

TEST_F(TreeTest, DepthExcludeAndCap) {
  struct Case {
    const char* what;
    types::DirectoryTreeRequest req;
    std::string want;
  };
  using List = std::vector<std::string>;
  const Case cases[] = {
      {"default depth 3",
       {"p"},
       "p/{a.txt b/{c.txt d/{e.txt f/}} dirlink@ empty/{} link@ node_modules/{x.js}} entries=11"},
      {"depth 1: the children of the root, none expanded",
       {"p", 1},
       "p/{a.txt b/ dirlink@ empty/ link@ node_modules/} entries=6"},
      {"depth 0: the root alone", {"p", 0}, "p/ entries=0"},
      {"depth 2", {"p", 2}, "p/{a.txt b/{c.txt d/} dirlink@ empty/{} link@ node_modules/{x.js}} entries=9"},
      {"deeper than the tree", {"p/b", 50}, "p/b/{c.txt d/{e.txt f/{g.txt}}} entries=5"},
      {"exclude by name, at any depth",
       {"p", 5, List{"node_modules", "*.txt"}},
       "p/{b/{d/{f/{}}} dirlink@ empty/{} link@} entries=6"},
      {"exclude by path relative to the root",
       {"p", 5, List{"b/d"}},
       "p/{a.txt b/{c.txt} dirlink@ empty/{} link@ node_modules/{x.js}} entries=8"},
      {"a path pattern does not match a name elsewhere", {"p/b", 5, List{"d/*"}}, "p/b/{c.txt d/{}} entries=2"},
      {"cap: breadth first, the rest left out", {"p", 5, std::nullopt, 3}, "p/{a.txt b/ dirlink@} entries=3 truncated"},
      {"cap reaching into the second level",
       {"p", 5, std::nullopt, 8},
       // node_modules was being listed when the bound was reached: it shows what fitted, nothing.
       "p/{a.txt b/{c.txt d/} dirlink@ empty/{} link@ node_modules/{}} entries=8 truncated"},
      {"cap exactly the size of the tree", {"p/b", 5, std::nullopt, 5}, "p/b/{c.txt d/{e.txt f/{g.txt}}} entries=5"},
      {"the name is the path as given", {"./p/b/d/"}, "./p/b/d//{e.txt f/{g.txt}} entries=3"},
      {"a file is a tree of one", {"p/a.txt"}, "p/a.txt entries=0"},
      {"a link at the start is shown, not followed", {"p/dirlink"}, "p/dirlink@ entries=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(service->DirectoryTree(c.req)), c.want);
  }
}

TEST_F(TreeTest, NodesCarryTypeAndSize) {
  Result<types::DirectoryTreeResponse> got = service->DirectoryTree({"p", 1});
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::string text = json::Marshal(got.value()).value();
  // Directories have size 0; a link's size is that of the link itself; a directory at the depth
  // limit has no children member, an expanded empty one an empty list.
  for (const char* want :
       {R"({"name":"a.txt","type":"file","size":3})", R"({"name":"b","type":"directory","size":0})",
        R"({"name":"link","type":"symlink","size":5})", R"({"name":"dirlink","type":"symlink","size":1})"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  EXPECT_TRUE(text.starts_with(R"({"tree":{"name":"p","type":"directory","size":0,"children":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"(]},"entries":6,"truncated":false})")) << text;

  Result<types::DirectoryTreeResponse> empty = service->DirectoryTree({"p/empty"});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::Marshal(empty.value()).value(),
            R"({"tree":{"name":"p/empty","type":"directory","size":0,"children":[]},"entries":0,"truncated":false})");
}

TEST_F(TreeTest, Refusals) {
  fs::create_symlink(tmp.path(), root / "out");
  struct Case {
    types::DirectoryTreeRequest req;
    std::string want;
  };
  const Case cases[] = {
      {{""}, "invalid path"},
      {{"missing"}, "file not found"},
      {{"../"}, "path is outside sandbox directory"},
      {{"out"}, "path is outside sandbox directory"},  // a link leading out, even though not followed
      {{"p", -1}, "max_depth cannot be negative"},
      {{"p", 3, std::nullopt, 0}, "max_entries must be at least 1"},
      {{"p", 3, std::vector<std::string>{"ok", "[a"}}, "exclude pattern \"[a\": syntax error in pattern"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Path);
    EXPECT_EQ(Outcome(service->DirectoryTree(c.req)), c.want);
  }
}

// The operator's entry limit bounds a tree as it bounds listings.
TEST_F(TreeTest, TheServiceEntryLimitWins) {
  service->SetLimits({.MaxEntries = 2});
  EXPECT_EQ(show(service->DirectoryTree({"p", 1, std::nullopt, 100})), "p/{a.txt b/} entries=2 truncated");
}

}  // namespace
}  // namespace harborvault
