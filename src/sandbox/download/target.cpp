/*
 * Opens the file that receives a download body and can unlink it again later. create() resolves
 * the path beneath a newly opened root, opens the last name without following links, and hands the
 * raw descriptor to the caller, who must close it. It also keeps the parent directory, which
 * remove() needs.
 */
#include "sandbox/download/target.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace harborvault::sandbox::download {

using confine::Beneath;
using confine::ErrnoOf;
using confine::ErrOutsideSandbox;
using util::UniqueFD;

Result<int> DownloadTarget::create() {
  auto failed = [&](const Error& e) {
    // An outside-sandbox error keeps its own text; others are restated as an open error on the
    // full path.
    if (e.Is(ErrOutsideSandbox())) return Wrap("failed to create file", e);
    return Wrap("failed to create file", PathError("open", path.abs, ErrnoOf(e)));
  };
  Result<Beneath> b = Beneath::Open(service);
  if (!b.ok()) return failed(b.error());
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (path.rel.empty()) {
    Result<UniqueFD> fd = b->open(path, kFlags, confine::Last::Follow, 0666);  // the root: refused as a directory
    if (!fd.ok()) return failed(fd.error());
    return fd->release();
  }
  Result<confine::ParentEntry> dir = b->parent(path);
  if (!dir.ok()) return failed(dir.error());
  int fd = util::OpenAtRetry(dir->dir.get(), dir->name.c_str(), kFlags | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ELOOP) {
    // A link in the last place: followed while it stays beneath the root.
    Result<UniqueFD> through = b->open(path, kFlags, confine::Last::Follow, 0666);
    if (!through.ok()) return failed(through.error());
    fd = through->release();
  } else if (fd < 0) {
    return failed(PathError("open", path.abs, errno));
  }
  // Stored only after a successful open, so remove() does nothing after a failed first create().
  parent = std::move(dir).value();
  return fd;
}

void DownloadTarget::remove() {
  if (parent) ::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
}

}  // namespace harborvault::sandbox::download
