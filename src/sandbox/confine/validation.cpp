#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined += b;
  return CleanPath(joined);
}

Result<std::string> RelativePath(std::string_view basepath, std::string_view targpath) {
  std::string base = CleanPath(basepath);
  std::string targ = CleanPath(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto fail = [&] {
    return Error("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  if ((!base.empty() && base[0] == '/') != (targ[0] == '/')) return fail();
  const std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

namespace {

// Where rel (clean, relative to the root) really leads, starting from the root's real path: every
// symbolic link met is replaced by its target, also a dangling one, whose target is taken
// lexically; components that do not exist are taken as written. With followLast false the last
// component is taken as written even when it is a link.
Result<std::string> resolveUnder(const std::string& rootReal, std::string_view rel, bool followLast) {
  std::deque<std::string> pending;
  for (std::size_t i = 0; i < rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) pending.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  std::string resolved = rootReal;
  bool missing = false;
  int hops = 0;
  auto parentOf = [](std::string& p) {
    std::size_t slash = p.rfind('/');
    p.resize(slash == 0 ? 1 : slash);
  };
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      parentOf(resolved);
      continue;
    }
    std::string candidate = resolved == "/" ? "/" + comp : resolved + "/" + comp;
    if (missing || (pending.empty() && !followLast)) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // Nothing there (or nothing we may look at): no link can redirect the rest.
      missing = errno == ENOENT || errno == ENOTDIR;
      resolved = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++hops > 40) return Error("too many levels of symbolic links");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t len;
    while ((len = ::readlink(candidate.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(len) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (len < 0) return PathError("readlink", candidate, errno);
    target.resize(static_cast<std::size_t>(len));
    if (!target.empty() && target[0] == '/') resolved = "/";
    std::deque<std::string> parts;
    for (std::size_t i = 0; i < target.size();) {
      std::size_t j = target.find('/', i);
      if (j == std::string::npos) j = target.size();
      if (j > i) parts.emplace_back(target.substr(i, j - i));
      i = j + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return resolved;
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

Result<Service::ClientPath> Service::confinePath(std::string_view path) const {
  std::string_view trimmed = util::TrimSpace(path);
  if (trimmed.empty()) return Error("invalid path");
  std::string cleaned = CleanPath(trimmed);
  if (cleaned.find("..") != std::string::npos) {
    logger.Warn("path traversal attempt detected", {{"requested_path", trimmed}});
    return Error("path is outside sandbox directory");
  }
  std::string_view tail = cleaned;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  std::string joined = JoinPath(sandboxDir, tail);
  Result<std::string> rel = RelativePath(sandboxDir, joined);
  if (!rel.ok()) {
    logger.Warn("failed to get relative path", {{"requested_path", trimmed}, {"error", rel.error()}});
    return Error("path is outside sandbox directory");
  }
  const std::string& r = rel.value();
  if (r.rfind("..", 0) == 0 || r.find("/..") != std::string::npos) {
    logger.Warn("sandbox violation attempt",
                {{"requested_path", trimmed}, {"relative_path", r}, {"sandbox_dir", sandboxDir}});
    return Error("path is outside sandbox directory");
  }
  return ClientPath{std::string(trimmed), std::move(joined), r == "." ? std::string() : r};
}

Result<std::string> Service::validatePath(std::string_view path, LinkMode mode) const {
  Result<ClientPath> confined = confinePath(path);
  if (!confined.ok()) return confined.error();
  const ClientPath& p = confined.value();
  // The lexical checks cannot see symbolic links: a link inside the sandbox may point anywhere.
  // Follow them the way the kernel would and insist on ending up inside the root's real path.
  // This answers for a name that is then used by name (a command's working directory); the file
  // operations resolve beneath the root descriptor instead, which no swapped link can lead out of.
  Result<std::string> real = resolveUnder(sandboxReal, p.rel, mode == LinkMode::Follow);
  if (!real.ok() || !within(real.value(), sandboxReal)) {
    logger.Warn("sandbox violation attempt", {{"requested_path", p.requested},
                                              {"relative_path", p.rel.empty() ? std::string(".") : p.rel},
                                              {"sandbox_dir", sandboxDir},
                                              {"resolved_path", real.ok() ? real.value() : real.error().message()}});
    return Error("path is outside sandbox directory");
  }
  return p.abs;
}

bool Service::isDirectoryBlacklisted(std::string_view path) const {
  std::string cleaned = CleanPath(path);
  std::string root = CleanPath(sandboxDir);
  if (cleaned.compare(0, root.size(), root) == 0) return false;
  for (const std::string& dir : blacklistDirs) {
    std::string d = CleanPath(dir);
    if (cleaned.compare(0, d.size(), d) == 0) return true;
  }
  for (std::string_view dir : kSystemDirectories) {
    std::string d = CleanPath(dir);
    if (cleaned.compare(0, d.size(), d) == 0) return true;
  }
  return false;
}

}  // namespace harborvault::sandbox
