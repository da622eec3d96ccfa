/*
 * Closes descriptors and opens files; closing or releasing sets the owner to -1, so the
 * destructor's later close does nothing.
 */
#include "util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace harborvault::util {

UniqueFD& UniqueFD::operator=(UniqueFD&& other) noexcept {
  // Without this test a self-move would close the descriptor it should keep.
  if (this != &other) {
    close();
    fd = other.release();
  }
  return *this;
}

UniqueFD::~UniqueFD() { close(); }

int UniqueFD::close() {
  if (fd < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: never retry it.
  int rc = ::close(fd);
  fd = -1;
  // EINTR counts as success because the descriptor is already gone.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenAtRetry(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    // With an absolute name the kernel ignores dirfd.
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace harborvault::util
