/*
 * Fills 16 bytes from the random source, overwrites the six bits the UUID layout fixes, and writes
 * the result as hex. No state is kept between calls.
 */
#include "sandbox/commands/uuid.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "util/random.hpp"

namespace harborvault::sandbox::commands {

std::string NewUUID() {
  std::array<std::uint8_t, 16> b;
  if (Status st = util::RandomBytes(b.data(), b.size()); !st.ok()) {
    throw std::runtime_error("getrandom: " + st.error().message());
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, so after 8, 12, 16 and 20 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace harborvault::sandbox::commands
