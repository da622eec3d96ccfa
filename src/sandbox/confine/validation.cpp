#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "sandbox/confine/paths.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"
#include "util/strings.hpp"

namespace harborvault::sandbox {

namespace {

using confine::CleanPath;
using confine::ErrOutsideSandbox;
using confine::JoinPath;
using confine::RelativePath;
using confine::Within;

// Where rel (clean, relative to the root) really leads, starting from the root's real path: every
// symbolic link met is replaced by its target, also a dangling one, whose target is taken
// lexically; components that do not exist are taken as written. With followLast false the last
// component is taken as written even when it is a link.
Result<std::string> resolveUnder(const std::string& rootReal, std::string_view rel, bool followLast) {
  std::deque<std::string> pending;
  for (std::string_view part : confine::SplitPath(rel)) pending.emplace_back(part);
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
    if (++hops > confine::kMaxLinkHops) return Error("too many levels of symbolic links");
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t len;
    while ((len = ::readlink(candidate.c_str(), target.data(), target.size())) >= 0 &&
           static_cast<std::size_t>(len) == target.size()) {
      target.resize(target.size() * 2);
    }
    if (len < 0) return PathError("readlink", candidate, errno);
    target.resize(static_cast<std::size_t>(len));
    if (!target.empty() && target[0] == '/') resolved = "/";
    std::vector<std::string_view> parts = confine::SplitPath(target);
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  return resolved;
}

// Whether some ".." of path steps above the place the path starts from. Cleaning alone would hide
// it for an absolute path ("/.." becomes "/"), and the client would then name the root itself
// while meaning to name what lies above it.
bool climbsAboveStart(std::string_view path) {
  std::size_t depth = 0;
  for (std::string_view part : confine::SplitPath(path)) {
    if (part == ".") continue;
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Service::ClientPath> Service::confinePath(std::string_view path) const {
  std::string_view trimmed = util::TrimSpace(path);
  if (trimmed.empty()) return Error("invalid path");
  std::string cleaned = CleanPath(trimmed);
  if (climbsAboveStart(trimmed) || cleaned.find("..") != std::string::npos) {
    logger.Warn("path traversal attempt detected", {{"requested_path", trimmed}});
    return ErrOutsideSandbox();
  }
  std::string_view tail = cleaned;
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  std::string joined = JoinPath(sandboxDir, tail);
  Result<std::string> rel = RelativePath(sandboxDir, joined);
  if (!rel.ok()) {
    logger.Warn("failed to get relative path", {{"requested_path", trimmed}, {"error", rel.error()}});
    return ErrOutsideSandbox();
  }
  const std::string& r = rel.value();
  if (r.rfind("..", 0) == 0 || r.find("/..") != std::string::npos) {
    logger.Warn("sandbox violation attempt",
                {{"requested_path", trimmed}, {"relative_path", r}, {"sandbox_dir", sandboxDir}});
    return ErrOutsideSandbox();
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
  if (!real.ok() || !Within(real.value(), sandboxReal)) {
    logger.Warn("sandbox violation attempt", {{"requested_path", p.requested},
                                              {"relative_path", p.rel.empty() ? std::string(".") : p.rel},
                                              {"sandbox_dir", sandboxDir},
                                              {"resolved_path", real.ok() ? real.value() : real.error().message()}});
    return ErrOutsideSandbox();
  }
  return p.abs;
}

bool Service::isDirectoryBlacklisted(std::string_view path) const {
  std::string cleaned = CleanPath(path);
  if (Within(cleaned, CleanPath(sandboxDir))) return false;
  // Whole components: a blacklisted /etc covers /etc/x, not /etcetera.
  auto covers = [&](std::string_view dir) { return Within(cleaned, CleanPath(dir)); };
  return std::any_of(blacklistDirs.begin(), blacklistDirs.end(), covers) ||
         std::any_of(kSystemDirectories.begin(), kSystemDirectories.end(), covers);
}

}  // namespace harborvault::sandbox
