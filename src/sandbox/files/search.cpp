// Listing one directory and searching a tree by name pattern. Both read directories through
// descriptors and describe entries with fstatat relative to them, so a large tree costs one
// getdents pass per directory and a stat only where an answer needs one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

Result<ListDirResponse> Service::ListDir(const ListDirRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  Result<ClientPath> confined = confinePath(req.Path);
  if (!confined.ok()) return confined.error();
  const std::string* path = &confined->abs;
  Result<Beneath> b = Beneath::Open(*this);
  Result<UniqueFD> opened = b.ok() ? b->open(*confined, O_RDONLY | O_DIRECTORY) : Result<UniqueFD>(b.error());
  if (!opened.ok()) {
    if (opened.error().Is(ErrOutsideSandbox())) return opened.error();
    int err = ErrnoOf(opened.error());
    if (err == ENOENT) return Error("file not found");
    // An existing non-directory is refused when its entries are read, as the system words it.
    if (err == ENOTDIR && b.ok() && b->open(*confined, O_PATH).ok()) {
      return Wrap("failed to read directory", PathError("readdirent", *path, ENOTDIR));
    }
    return Wrap("failed to read directory", PathError("open", *path, err));
  }
  const UniqueFD& dir = opened.value();
  std::vector<char> buffer;
  std::string arena;
  std::vector<DirEntry> entries;
  if (int err = ReadDirEntries(dir.get(), buffer, arena, entries); err != 0) {
    return Wrap("failed to read directory", PathError("readdirent", *path, err));
  }
  // The first entries in name order up to the limit; the answer says when there were more.
  const auto limit = static_cast<std::size_t>(maxEntries.load());
  std::vector<FileInfo> files;
  files.reserve(std::min(entries.size(), limit));
  bool truncated = false;
  std::string name;
  for (const DirEntry& e : entries) {
    if (files.size() == limit) {
      truncated = true;
      break;
    }
    name.assign(e.name);
    struct stat st;
    // The entry itself: a link is described as a link.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = PathError("lstat", *path + "/" + name, errno);
      logger.Warn("failed to get file info", {{"name", name}, {"error", err}});
      continue;
    }
    // The request's own text, so that ' src' lists ' src/a' and '.' lists 'a'.
    files.push_back(MakeFileInfo(name, JoinPath(req.Path, name), st));
  }
  return ListDirResponse{.Files = std::move(files), .Truncated = truncated};
}

namespace {

// Depth-first walk below one start directory. Each directory is read whole (names in byte
// order) before it is reported, so an unreadable directory is skipped with its name and content.
// Holds one descriptor per level of depth (at most kMaxTreeDepth levels); memory beyond that
// grows with the matches only.
class TreeSearch {
 public:
  TreeSearch(std::string_view pattern, const CallContext& ctx, std::size_t limit)
      : pattern(pattern), ctx(ctx), limit(limit) {}

  bool matches(std::string_view name) const {
    Result<bool> m = GlobMatch(pattern, name);
    return m.ok() && m.value();
  }

  // A match beyond the limit is not kept: it only tells that the answer is cut, and ends the walk.
  void add(std::string_view name, const std::string& path, const struct stat& st) {
    if (found.size() == limit) {
      truncated = true;
      return;
    }
    found.push_back(MakeFileInfo(std::string(name), path, st));
  }

  // dir is open on the directory whose last element is name and whose root-relative path is path
  // ("." for the sandbox root). known is its stat when the caller has it.
  void walk(UniqueFD dir, std::string_view name, std::string& path, const struct stat* known, int depth) {
    if (stopped()) return;
    std::string arena;
    std::vector<DirEntry> entries;
    if (ReadDirEntries(dir.get(), buffer, arena, entries) != 0) return;
    if (matches(name)) {
      struct stat st;
      if (known != nullptr) {
        add(name, path, *known);
      } else if (::fstat(dir.get(), &st) == 0) {
        add(name, path, st);
      }
    }
    const std::size_t base = path.size();
    const bool atRoot = path == ".";
    std::string child;
    for (const DirEntry& e : entries) {
      if (stopped()) return;  // path is left as it is: nothing reads it after a stop
      ++scanned;
      if (ctx.WantsProgress()) {
        ctx.Progress(static_cast<double>(scanned), std::nullopt, "scanned " + std::to_string(scanned) + " entries");
      }
      child.assign(e.name);
      if (atRoot) {
        path = child;
      } else {
        path.push_back('/');
        path += child;
      }
      unsigned char type = e.type;
      struct stat st;
      bool haveStat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          restore(path, base, atRoot);
          continue;
        }
        haveStat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        // O_NOFOLLOW: an entry swapped for a link meanwhile is not descended into. Beyond the
        // depth bound a directory counts as unreadable.
        int fd = depth < kMaxTreeDepth
                     ? util::OpenAtRetry(dir.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)
                     : -1;
        if (fd >= 0) walk(UniqueFD(fd), e.name, path, haveStat ? &st : nullptr, depth + 1);
      } else if (matches(e.name)) {
        if (haveStat || ::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) add(e.name, path, st);
      }
      restore(path, base, atRoot);
    }
  }

  // True once the call is done; the walk then unwinds without looking at another entry.
  bool stopped() {
    if (truncated || !stop.ok()) return true;
    stop = ctx.Err();
    return !stop.ok();
  }

  std::vector<FileInfo> found;
  bool truncated = false;  // a match past the limit was seen
  Status stop;             // the call's error once it is done

 private:
  static void restore(std::string& path, std::size_t base, bool atRoot) {
    if (atRoot) {
      path = ".";
    } else {
      path.resize(base);
    }
  }

  std::string_view pattern;
  const CallContext& ctx;
  const std::size_t limit;
  std::uint64_t scanned = 0;  // entries looked at, reported as progress
  std::vector<char> buffer;   // shared by every level: a directory is read whole before descending
};

}  // namespace

Result<SearchResponse> Service::Search(const SearchRequest& req, const CallContext& ctx) {
  if (req.Path.empty()) return Error("invalid path");
  if (req.Pattern.empty()) return Error("search pattern cannot be empty");
  Result<ClientPath> start = confinePath(req.Path);
  if (!start.ok()) return start.error();
  SearchResponse resp;
  Result<Beneath> b = Beneath::Open(*this);
  if (!b.ok()) return resp;
  // The start is the entry itself (a link there is reported, not descended into), but a link
  // that leads out is refused as every following operation refuses it.
  Result<UniqueFD> entry = b->open(*start, O_PATH, Last::NoFollow);
  if (!entry.ok() && entry.error().Is(ErrOutsideSandbox())) return entry.error();
  struct stat st;
  const bool found = entry.ok() && ::fstat(entry->get(), &st) == 0;
  if (found && S_ISLNK(st.st_mode)) {
    Result<UniqueFD> target = b->open(*start, O_PATH);
    if (!target.ok() && target.error().Is(ErrOutsideSandbox())) return target.error();
  }
  // A malformed pattern matches no name; finding that out once spares the walk.
  if (!GlobPatternValid(req.Pattern)) return resp;
  if (!found) return resp;
  const std::string path = start->rel.empty() ? std::string(".") : start->rel;
  std::string walked = path;
  std::string_view name = BaseName(start->abs);
  TreeSearch search(req.Pattern, ctx, static_cast<std::size_t>(maxEntries.load()));
  if (!S_ISDIR(st.st_mode)) {
    if (search.matches(name)) search.add(name, path, st);
  } else {
    // Read through the very directory resolved above, never by its name again.
    int fd = util::OpenAtRetry(entry->get(), ".", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) search.walk(UniqueFD(fd), name, walked, &st, 0);
    // Part of an answer would read as "nothing else matches": a stopped search answers nothing.
    if (!search.stop.ok()) return search.stop.error();
  }
  if (!search.found.empty()) resp.Files = std::move(search.found);
  resp.Truncated = search.truncated;
  return resp;
}

}  // namespace harborvault::sandbox
