// Opening a client path for reading and reading a whole file within the read limit.
#include "sandbox/files/read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sandbox/confine/beneath.hpp"

namespace harborvault::sandbox::files {

using confine::Beneath;
using confine::OpenFailure;

namespace {

// Sizes s to n bytes. Fresh memory is faulted in one 4 KiB page at a time, which for a file of
// many megabytes costs more than reading it; asking for huge pages on the region first turns
// tens of thousands of faults into a few dozen. Only advice: without huge pages nothing changes.
void sizeForContent(std::string& s, std::size_t n) {
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  if (n >= 2 * kHugePage) {  // room for at least one whole aligned huge page
    s.reserve(n);
    auto begin = reinterpret_cast<std::uintptr_t>(s.data());
    std::uintptr_t lo = (begin + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t hi = (begin + n) & ~(kHugePage - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  }
  s.resize(n);
}

}  // namespace

// A whole-file read past the limit is refused rather than cut: half a file would read as all of it.
Error OverReadLimit(std::string_view size, std::size_t limit) {
  return Wrap("failed to read file",
              Error("file is " + std::string(size) + " bytes, over the read limit of " + std::to_string(limit) +
                    " bytes; the server's -max-read-bytes option sets the limit; read_file reads part of a "
                    "file with offset and limit"));
}

Result<OpenedFile> OpenForReading(const Service& service, std::string_view clientPath) {
  if (clientPath.empty()) return Error("invalid path");
  Result<Service::ClientPath> confined = service.confinePath(clientPath);
  if (!confined.ok()) return confined.error();
  OpenedFile file;
  file.path = confined->abs;
  Result<Beneath> b = Beneath::Open(service);
  Result<UniqueFD> opened = b.ok() ? b->open(*confined, O_RDONLY | O_NONBLOCK) : Result<UniqueFD>(b.error());
  if (!opened.ok()) return OpenFailure(opened.error(), "failed to read file", file.path);
  file.fd = std::move(opened).value();
  if (::fstat(file.fd.get(), &file.st) != 0) return Wrap("failed to read file", PathError("stat", file.path, errno));
  if (S_ISDIR(file.st.st_mode)) return Wrap("failed to read file", PathError("read", file.path, EISDIR));
  return file;
}

Result<std::string> ReadWhole(const OpenedFile& file, std::size_t limit) {
  const struct stat& st = file.st;
  const int fd = file.fd.get();
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return OverReadLimit(std::to_string(st.st_size), limit);
  }
  // Sized once from fstat; a file that grows meanwhile is read to its end all the same.
  std::string content;
  sizeForContent(content, S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t got = 0;
  while (true) {
    if (got == content.size()) {
      // Probe with a small read before growing the buffer: the usual answer is end of file.
      char probe[4096];
      ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return Wrap("failed to read file", PathError("read", file.path, errno));
      if (n == 0) break;
      if (got + static_cast<std::size_t>(n) > limit) return OverReadLimit("more than " + std::to_string(limit), limit);
      content.resize(std::min(limit, got + std::max<std::size_t>({got, 65536, static_cast<std::size_t>(n)})));
      std::copy(probe, probe + n, content.data() + got);
      got += static_cast<std::size_t>(n);
      continue;
    }
    ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return Wrap("failed to read file", PathError("read", file.path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  return content;
}

}  // namespace harborvault::sandbox::files
