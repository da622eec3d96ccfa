// search_content: the walk below the start, the include and exclude globs, and the answer's
// limits. Reading and matching a file is text/content_scan.cpp's; this file decides which files are
// read and in which order (depth first, names in byte order, as search_files walks).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sandbox/confine/beneath.hpp"
#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "sandbox/text/content_scan.hpp"
#include "sandbox/text/glob.hpp"
#include "sandbox/text/matcher.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;
using namespace text;

namespace {

constexpr std::int64_t kMaxContext = 10;
constexpr std::int64_t kMaxResults = 10000;

Result<std::vector<PathGlob>> parseGlobs(const StringList& patterns, std::string_view which) {
  std::vector<PathGlob> globs;
  if (!patterns) return globs;
  for (const std::string& p : *patterns) {
    Result<PathGlob> g = PathGlob::Parse(p);
    if (!g.ok()) return Error("invalid " + std::string(which) + " pattern \"" + p + "\": " + g.error().message());
    globs.push_back(std::move(g).value());
  }
  return globs;
}

bool anyMatches(const std::vector<PathGlob>& globs, std::string_view rel, std::string_view name) {
  for (const PathGlob& g : globs) {
    if (g.Matches(rel, name)) return true;
  }
  return false;
}

// One search: the request's settings, the scanner, and the answer as it grows.
class ContentSearch {
 public:
  ContentSearch(const SearchContentRequest& req, const TextMatcher& matcher, std::vector<PathGlob> include,
                std::vector<PathGlob> exclude, const CallContext& ctx)
      : include(std::move(include)),
        exclude(std::move(exclude)),
        ctx(ctx),
        limit(static_cast<std::size_t>(req.MaxResults)),
        scanner(matcher, static_cast<std::size_t>(req.Context)) {
    if (req.Output == "files") {
      mode = FileScanner::Mode::Files;
      resp.Files.emplace();
    } else if (req.Output == "count") {
      mode = FileScanner::Mode::Count;
      resp.Counts.emplace();
    } else {
      mode = FileScanner::Mode::Content;
      resp.Matches.emplace();
    }
  }

  // Searches the open file fd; shown is its path relative to the sandbox root.
  void searchFile(int fd, const std::string& shown) {
    std::vector<ContentMatch> unused;  // the files and count outputs keep no lines
    std::vector<ContentMatch>& matches = resp.Matches ? *resp.Matches : unused;
    FileScanner::Mode m = mode;
    std::size_t room = 0;
    // A full list of files: one more matching file only tells that the answer is cut.
    const bool full = mode != FileScanner::Mode::Content && listed() == limit;
    if (mode == FileScanner::Mode::Content) {
      room = limit - matches.size();
    } else if (full) {
      m = FileScanner::Mode::Files;
    }
    FileScanner::Outcome got = scanner.Scan(fd, m, room, shown, matches, ctx);
    if (!got.status.ok()) {
      if (!ctx.Err().ok()) stop = ctx.Err();
      return;  // an unreadable file is passed over, as an unreadable directory is
    }
    if (got.binary) return;
    ++resp.FilesSearched;
    if (ctx.WantsProgress()) {
      ctx.Progress(static_cast<double>(resp.FilesSearched), std::nullopt,
                   "searched " + std::to_string(resp.FilesSearched) + " files");
    }
    if (got.more || (full && got.lines > 0)) {
      resp.Truncated = true;
      return;
    }
    if (got.lines == 0) return;
    if (mode == FileScanner::Mode::Files) resp.Files->push_back(shown);
    if (mode == FileScanner::Mode::Count) resp.Counts->push_back(FileMatchCount{shown, got.lines});
  }

  // dir is open on a directory; rel is its path relative to the start ("" for the start itself)
  // and shown its path relative to the sandbox root ("" for the root).
  void walk(const UniqueFD& dir, std::string& rel, std::string& shown, int depth) {
    std::string arena;
    std::vector<DirEntry> entries;
    if (ReadDirEntries(dir.get(), dirBuffer, arena, entries) != 0) return;
    const std::size_t relBase = rel.size(), shownBase = shown.size();
    std::string name;
    for (const DirEntry& e : entries) {
      if (stopped()) return;
      name.assign(e.name);
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Links are never followed: not into a directory (no loops), not out of the sandbox.
      if (type != DT_DIR && type != DT_REG) continue;
      if (type == DT_DIR && name == ".git") continue;
      append(rel, name);
      append(shown, name);
      const bool excluded = anyMatches(exclude, rel, name);
      if (type == DT_DIR && !excluded && depth < kMaxTreeDepth) {
        int fd = util::OpenAtRetry(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) walk(UniqueFD(fd), rel, shown, depth + 1);
      } else if (type == DT_REG && !excluded && (include.empty() || anyMatches(include, rel, name))) {
        openAndSearch(dir.get(), name, shown);
      }
      rel.resize(relBase);
      shown.resize(shownBase);
    }
  }

  // The name in dir, read only when it is still a regular file (not swapped for a link or a pipe
  // since the directory was read).
  void openAndSearch(int dir, const std::string& name, const std::string& shown) {
    int fd = util::OpenAtRetry(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    UniqueFD file(fd);
    struct stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    searchFile(file.get(), shown);
  }

  // True once the answer is complete (cut at the limit) or the call is over.
  bool stopped() {
    if (resp.Truncated || !stop.ok()) return true;
    stop = ctx.Err();
    return !stop.ok();
  }

  SearchContentResponse resp;
  Status stop;

 private:
  static void append(std::string& path, std::string_view name) {
    if (!path.empty()) path.push_back('/');
    path += name;
  }

  std::size_t listed() const { return resp.Files ? resp.Files->size() : resp.Counts ? resp.Counts->size() : 0; }

  const std::vector<PathGlob> include, exclude;
  const CallContext& ctx;
  const std::size_t limit;
  FileScanner::Mode mode;
  FileScanner scanner;
  std::vector<char> dirBuffer;  // shared by every level: a directory is read whole before descending
};

Status validate(const SearchContentRequest& req) {
  if (req.Path.empty()) return Error("invalid path");
  if (req.Pattern.empty()) return Error("search pattern cannot be empty");
  if (req.Context < 0 || req.Context > kMaxContext) {
    return Error("context must be between 0 and " + std::to_string(kMaxContext));
  }
  if (req.MaxResults < 1 || req.MaxResults > kMaxResults) {
    return Error("max_results must be between 1 and " + std::to_string(kMaxResults));
  }
  if (req.Output != "content" && req.Output != "files" && req.Output != "count") {
    return Error("output must be \"content\", \"files\" or \"count\"");
  }
  return {};
}

}  // namespace

Result<SearchContentResponse> Service::SearchContent(const SearchContentRequest& req, const CallContext& ctx) {
  if (Status st = validate(req); !st.ok()) return st.error();
  Result<std::vector<PathGlob>> include = parseGlobs(req.Include, "include");
  if (!include.ok()) return include.error();
  Result<std::vector<PathGlob>> exclude = parseGlobs(req.Exclude, "exclude");
  if (!exclude.ok()) return exclude.error();
  Result<TextMatcher> matcher = TextMatcher::Compile(req.Pattern, req.Literal, req.IgnoreCase);
  if (!matcher.ok()) return matcher.error();

  Result<ClientPath> start = confinePath(req.Path);
  if (!start.ok()) return start.error();
  Result<Beneath> b = Beneath::Open(*this);
  if (!b.ok()) return Wrap("failed to search", b.error());
  // The start itself may be a link that stays inside; one that leads out is refused.
  Result<UniqueFD> opened = b->open(*start, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) return OpenFailure(opened.error(), "failed to search", start->abs);
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return Wrap("failed to search", PathError("stat", start->abs, errno));

  ContentSearch search(req, matcher.value(), std::move(include).value(), std::move(exclude).value(), ctx);
  if (S_ISDIR(st.st_mode)) {
    std::string rel, shown = start->rel;
    search.walk(opened.value(), rel, shown, 0);
  } else if (S_ISREG(st.st_mode)) {
    // A file named as the start is searched whatever the globs say.
    search.searchFile(opened->get(), start->rel);
  } else {
    return Error("not a regular file or directory: " + start->abs);
  }
  // Part of an answer would read as "nothing else matches": a stopped search answers nothing.
  if (!search.stop.ok()) return search.stop.error();
  return std::move(search.resp);
}

}  // namespace harborvault::sandbox
