// The one owner of an open file descriptor, and opens that retry on EINTR. Every room of the
// sandbox layer that holds descriptors (path resolution, file operations, processes) uses these,
// so a descriptor is closed the same way everywhere: once, and never retried after EINTR.
#pragma once

#include <sys/types.h>

namespace harborvault::util {

// An open descriptor, closed when the object goes.
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd(fd) {}
  UniqueFD(UniqueFD&& other) noexcept : fd(other.release()) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept;
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD();

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  explicit operator bool() const { return fd >= 0; }
  int release() {
    int old = fd;
    fd = -1;
    return old;
  }
  // Closes now and reports the close's errno (0 when it went well, or when nothing was open).
  int close();

 private:
  int fd = -1;
};

// open(2) and openat(2) with O_CLOEXEC added, retried on EINTR; -1 with errno set on failure.
int OpenRetry(const char* path, int flags, mode_t mode = 0);
int OpenAtRetry(int dirfd, const char* name, int flags, mode_t mode = 0);

}  // namespace harborvault::util
