/*
 * Fills buffers from getrandom and turns such bytes into hexadecimal text; RandomHex passes on an
 * error of RandomBytes instead of returning partial text.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace harborvault::util {

Status RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t filled = 0;
  while (filled < n) {
    // A call may deliver fewer bytes than asked, so the next one continues at p + filled.
    ssize_t got = ::getrandom(p + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::error_code(errno, std::generic_category()).message());
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> RandomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (Status st = RandomBytes(bytes.data(), n); !st.ok()) return st.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High half first: 0xa5 becomes "a5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace harborvault::util
