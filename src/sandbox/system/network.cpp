// get_system_info's network part: interfaces and addresses from getifaddrs(3), MTU from /sys (or
// the SIOCGIFMTU ioctl), traffic counters from /proc/net/dev.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "sandbox/system/proc_read.hpp"
#include "sandbox/system/sysinfo.hpp"

namespace harborvault::sandbox::system {

using namespace harborvault::types;

namespace {

struct Counters {
  std::uint64_t bytesRecv = 0, packetsRecv = 0, bytesSent = 0, packetsSent = 0;
};

// /proc/net/dev: two heading lines, then "name: 16 numbers" (eight received, eight sent).
std::unordered_map<std::string, Counters> readCounters(const SystemPaths& paths) {
  // A file that cannot be read gives an empty map, so getNetworkInfo still lists the interfaces
  // and just leaves their counters as they were.
  std::unordered_map<std::string, Counters> out;
  Result<std::string> text = ReadWholeFile(paths.proc + "/net/dev");
  if (!text.ok()) return out;
  for (std::string_view line : SplitLines(text.value())) {
    // The name ends at the colon, not at a blank, because the first number may follow the colon
    // directly, as in "eth0:1500 12".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    std::string_view rest = line.substr(colon + 1);
    std::array<std::uint64_t, 16> v{};
    std::size_t i = 0;
    for (; i < v.size(); ++i) {
      rest = Trim(rest);
      if (rest.empty()) break;
      // At the last field sp is npos and rest becomes empty. Before that, rest keeps its leading
      // blanks for the next round's Trim, so columns may be padded to any width.
      std::size_t sp = rest.find_first_of(" \t");
      unsigned long long n = 0;
      if (!ParseUint(rest.substr(0, sp), n)) break;
      v[i] = n;
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
    }
    // v[9] is the highest index used below, so fewer than ten parsed numbers cannot fill a
    // Counters.
    if (i < 10) continue;  // a heading line
    out[name] = Counters{v[0], v[1], v[8], v[9]};
  }
  return out;
}

// Reads the MTU from sysfs and asks the kernel through an ioctl when that file is missing or holds
// no number. 0 means that neither way gave a value.
std::int64_t readMTU(const SystemPaths& paths, const std::string& name) {
  Result<std::string> text = ReadWholeFile(paths.sys + "/class/net/" + name + "/mtu");
  unsigned long long mtu = 0;
  if (text.ok() && ParseUint(text.value(), mtu)) return static_cast<std::int64_t>(mtu);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // req starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated even
  // when it is cut.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::int64_t out = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return out;
}

// The flag words in the order Go's net.Flags prints them.
std::vector<std::string> flagWords(unsigned flags) {
  std::vector<std::string> words;
  if (flags & IFF_UP) words.emplace_back("up");
  if (flags & IFF_BROADCAST) words.emplace_back("broadcast");
  // getNetworkInfo looks for this exact word to leave out loopback interfaces, so both spellings
  // must change together.
  if (flags & IFF_LOOPBACK) words.emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) words.emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) words.emplace_back("multicast");
  if (flags & IFF_RUNNING) words.emplace_back("running");
  return words;
}

// "aa:bb:cc:dd:ee:ff"; an all-zero address (the loopback's) is no address at all.
std::string hardwareText(const sockaddr_ll* ll) {
  // The length is capped at the size of sll_addr, so that a longer hardware address is cut short
  // instead of read past the array.
  std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
  bool nonzero = false;
  for (std::size_t i = 0; i < len; ++i) nonzero = nonzero || ll->sll_addr[i] != 0;
  if (!nonzero) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[ll->sll_addr[i] >> 4]);
    out.push_back(kHex[ll->sll_addr[i] & 0xf]);
  }
  return out;
}

int prefixLength(const unsigned char* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (!(mask[i] & (1u << b))) return bits;
      ++bits;
    }
  }
  return bits;
}

// The address, the mask of its prefix written as an address, and its family; false when the entry
// carries no usable address.
bool describeAddress(const ifaddrs* ifa, IPAddress& out) {
  char text[INET6_ADDRSTRLEN];
  if (ifa->ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    int bits = 32;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      bits = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. With 20
    // bits, the shift by 12 gives 0xfffff000, and htonl puts it in network order for
    // 255.255.240.0.
    in_addr mask{htonl(bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits))};
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text) == nullptr) return false;
    out.Address = text;
    if (::inet_ntop(AF_INET, &mask, text, sizeof text) == nullptr) return false;
    out.Netmask = text;
    out.Family = "IPv4";
    return true;
  }
  if (ifa->ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
    int bits = 128;
    if (ifa->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      bits = prefixLength(m->sin6_addr.s6_addr, 16);
    }
    in6_addr mask{};
    for (int i = 0; i < 16; ++i) {
      // take is how many of this byte's bits lie in the prefix, held between 0 and 8. For a /60,
      // bytes 0 to 6 take 8 (0xff), byte 7 takes 60 - 56 = 4 (0xf0) and the rest take 0.
      int take = std::min(8, std::max(0, bits - 8 * i));
      mask.s6_addr[i] = static_cast<unsigned char>(take == 0 ? 0 : 0xff << (8 - take));
    }
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text) == nullptr) return false;
    out.Address = text;
    if (::inet_ntop(AF_INET6, &mask, text, sizeof text) == nullptr) return false;
    out.Netmask = text;
    // An IPv4 address written in IPv6 form is still an IPv4 address.
    out.Family = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) ? "IPv4" : "IPv6";
    return true;
  }
  return false;
}

}  // namespace

Result<std::vector<NetworkInfo>> getNetworkInfo(const SystemPaths& paths) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Wrap("getifaddrs", std::error_code(errno, std::generic_category()));
  // list owns the entries and frees them on each return path; the ifa pointers below are borrowed
  // from it.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);

  struct Interface {
    NetworkInfo info;
    unsigned flags = 0;
  };
  std::vector<Interface> interfaces;
  // Maps to positions, not pointers, because interfaces may reallocate as it grows. For the same
  // reason a reference from find holds only until a call that adds an entry.
  std::unordered_map<std::string, std::size_t> byName;
  auto find = [&](const char* name, unsigned flags) -> Interface& {
    std::string key = name;
    if (!byName.contains(key)) {
      // An IPv4 alias carries its label ("eth0:1"); its address belongs to the device.
      std::size_t colon = key.find(':');
      // The suffix is dropped only when the device is already listed: after "eth0", "eth0:1"
      // becomes "eth0"; otherwise the label gets an entry of its own.
      if (colon != std::string::npos && byName.contains(key.substr(0, colon))) key.resize(colon);
    }
    auto [it, added] = byName.try_emplace(key, interfaces.size());
    if (added) {
      interfaces.emplace_back();
      interfaces.back().info.Name = key;
      interfaces.back().flags = flags;
    }
    return interfaces[it->second];
  };

  // Link entries come first and in the kernel's interface order; they fix the list's order.
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    Interface& iface = find(ifa->ifa_name, ifa->ifa_flags);
    iface.info.HardwareAddr = hardwareText(reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr));
  }
  // This pass must follow the link pass, as find can fold an alias into its device only once the
  // device is known.
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family == AF_PACKET) continue;
    IPAddress addr;
    if (!describeAddress(ifa, addr)) continue;
    Interface& iface = find(ifa->ifa_name, ifa->ifa_flags);
    // The list is created with the first usable address, so an interface without one keeps
    // Addresses unset.
    if (!iface.info.Addresses) iface.info.Addresses.emplace();
    iface.info.Addresses->push_back(std::move(addr));
  }

  std::unordered_map<std::string, Counters> counters = readCounters(paths);
  std::vector<NetworkInfo> out;
  for (Interface& iface : interfaces) {
    std::vector<std::string> words = flagWords(iface.flags);
    if (std::find(words.begin(), words.end(), "loopback") != words.end()) continue;
    NetworkInfo& info = iface.info;
    info.Flags = std::move(words);
    info.MTU = readMTU(paths, info.Name);
    if (auto it = counters.find(info.Name); it != counters.end()) {
      info.BytesSent = it->second.bytesSent;
      info.BytesRecv = it->second.bytesRecv;
      info.PacketsSent = it->second.packetsSent;
      info.PacketsRecv = it->second.packetsRecv;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace harborvault::sandbox::system
