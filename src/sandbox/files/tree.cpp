// A directory and what lies below it as one nested answer, for a client that wants the shape of a
// project in one call. The tree is filled breadth first, so that an answer cut at its entry bound
// still shows every level near the top; links are described, never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "sandbox/text/glob.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;
using namespace text;

namespace {

constexpr std::int64_t kDefaultTreeDepth = 3;
constexpr std::int64_t kDefaultTreeEntries = 2000;

const char* nodeType(mode_t mode) {
  if (S_ISREG(mode)) return kNodeFile;
  if (S_ISDIR(mode)) return kNodeDirectory;
  if (S_ISLNK(mode)) return kNodeSymlink;
  return kNodeOther;
}

TreeNode makeNode(std::string name, const struct stat& st) {
  TreeNode node;
  node.Name = std::move(name);
  node.Type = nodeType(st.st_mode);
  node.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
  return node;
}

// A directory whose entries are still to be read: its node, and its path relative to the start.
struct Pending {
  TreeNode* node;  // stays put: a node's children are all added before any of them is queued
  std::string rel;
  std::int64_t depth;
};

class TreeWalk {
 public:
  TreeWalk(const Beneath& b, const ClientPath& start, const std::vector<std::string>& exclude, std::int64_t maxDepth,
           std::size_t maxEntries, const CallContext& ctx)
      : b(b), start(start), exclude(exclude), maxDepth(maxDepth), maxEntries(maxEntries), ctx(ctx) {}

  Status run(TreeNode& root, UniqueFD rootDir) {
    std::deque<Pending> pending;
    expand(Pending{&root, "", 0}, std::move(rootDir), pending);
    while (!pending.empty() && !truncated) {
      if (Status done = ctx.Err(); !done.ok()) return done;
      Pending next = std::move(pending.front());
      pending.pop_front();
      // Reached again from the root descriptor: a directory swapped for a link since it was
      // listed is not entered.
      Result<UniqueFD> dir = b.open(ChildPath(start, next.rel), O_RDONLY | O_DIRECTORY, Last::NoFollow);
      if (!dir.ok()) continue;  // gone or unreadable: shown without children
      expand(next, std::move(dir).value(), pending);
    }
    return ctx.Err();
  }

  std::size_t entries = 0;
  bool truncated = false;

 private:
  bool excluded(std::string_view name, std::string_view rel) const {
    for (const std::string& pattern : exclude) {
      Result<bool> byName = GlobMatch(pattern, name);
      if (byName.ok() && byName.value()) return true;
      Result<bool> byPath = GlobMatch(pattern, rel);
      if (byPath.ok() && byPath.value()) return true;
    }
    return false;
  }

  void expand(const Pending& at, UniqueFD dir, std::deque<Pending>& pending) {
    std::string arena;
    std::vector<DirEntry> listed;
    if (ReadDirEntries(dir.get(), buffer, arena, listed) != 0) return;
    auto children = std::make_shared<std::vector<TreeNode>>();
    std::vector<std::string> childRel;
    std::string name;
    for (const DirEntry& e : listed) {
      name.assign(e.name);
      std::string rel = at.rel.empty() ? name : at.rel + "/" + name;
      if (excluded(name, rel)) continue;
      if (entries == maxEntries) {
        truncated = true;  // one more entry than may be shown: the answer is cut here
        break;
      }
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      children->push_back(makeNode(name, st));
      childRel.push_back(std::move(rel));
      ++entries;
    }
    at.node->Children = children;
    if (at.depth + 1 >= maxDepth) return;  // the children sit at the depth limit
    for (std::size_t i = 0; i < children->size(); ++i) {
      if ((*children)[i].Type == kNodeDirectory) {
        pending.push_back(Pending{&(*children)[i], std::move(childRel[i]), at.depth + 1});
      }
    }
  }

  const Beneath& b;
  const ClientPath& start;
  const std::vector<std::string>& exclude;
  const std::int64_t maxDepth;
  const std::size_t maxEntries;
  const CallContext& ctx;
  std::vector<char> buffer;  // shared: each directory is read whole before the next
};

}  // namespace

Result<DirectoryTreeResponse> Service::DirectoryTree(const DirectoryTreeRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("invalid path");
  const std::int64_t maxDepth = req.MaxDepth.value_or(kDefaultTreeDepth);
  if (maxDepth < 0) return Error("max_depth cannot be negative");
  const std::int64_t askedEntries = req.MaxEntries.value_or(kDefaultTreeEntries);
  if (askedEntries < 1) return Error("max_entries must be at least 1");
  const std::vector<std::string> exclude = req.Exclude.value_or(std::vector<std::string>{});
  for (const std::string& pattern : exclude) {
    if (!GlobPatternValid(pattern)) return Error("exclude pattern \"" + pattern + "\": syntax error in pattern");
  }
  Result<ClientPath> start = confinePath(req.Path);
  if (!start.ok()) return start.error();
  Result<Beneath> b = Beneath::Open(*this);
  if (!b.ok())
    return ErrnoOf(b.error()) == ENOENT ? Error("file not found") : Wrap("failed to read directory", b.error());
  // The start is the entry itself (a link there is shown, not entered), but a link that leads out
  // is refused as every following operation refuses it.
  Result<UniqueFD> entry = b->open(*start, O_PATH, Last::NoFollow);
  if (!entry.ok()) return OpenFailure(entry.error(), "failed to read directory", start->abs);
  struct stat st;
  if (::fstat(entry->get(), &st) != 0) return Wrap("failed to read directory", PathError("stat", start->abs, errno));
  if (S_ISLNK(st.st_mode)) {
    Result<UniqueFD> target = b->open(*start, O_PATH);
    if (!target.ok() && target.error().Is(ErrOutsideSandbox())) return target.error();
  }
  DirectoryTreeResponse resp;
  resp.Tree = makeNode(req.Path, st);
  if (S_ISDIR(st.st_mode) && maxDepth > 0) {
    // Read through the very directory resolved above, never by its name again.
    int fd = util::OpenAtRetry(entry->get(), ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Wrap("failed to read directory", PathError("open", start->abs, errno));
    const auto limit = static_cast<std::size_t>(std::min<std::int64_t>(askedEntries, maxEntries.load()));
    TreeWalk walk(*b, *start, exclude, maxDepth, limit, ctx);
    // Part of a tree would read as the whole of it: a stopped walk answers nothing.
    if (Status st2 = walk.run(resp.Tree, UniqueFD(fd)); !st2.ok()) return st2.error();
    resp.Entries = static_cast<std::int64_t>(walk.entries);
    resp.Truncated = walk.truncated;
  }
  return resp;
}

}  // namespace harborvault::sandbox
