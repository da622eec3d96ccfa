// Small helpers shared by the file-operation tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testutil/testutil.hpp"
#include "util/error.hpp"

namespace harborvault::testutil {

// "<ok>" for a success, else the error's message: lets a table compare outcomes as text.
template <class T>
std::string Outcome(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// read_file's refusal of a whole file over the read limit (size as the message writes it).
inline std::string OverReadLimit(const std::string& size, std::int64_t limit) {
  return "failed to read file: file is " + size + " bytes, over the read limit of " + std::to_string(limit) +
         " bytes; the server's -max-read-bytes option sets the limit; read_file reads part of a file with offset "
         "and limit";
}

// The permission bits (and set-id/sticky bits) of path, not following a last link.
inline unsigned ModeBits(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 07777 + 1;  // never a real mode
  return st.st_mode & 07777;
}

// Sets the process umask for one test, so created modes are exactly what the code asks for.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old;
};

}  // namespace harborvault::testutil
