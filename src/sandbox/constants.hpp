// Limits and default policy lists of the sandbox service.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace harborvault::sandbox {

inline constexpr std::size_t kMaxPathLength = 4096;               // bytes of a client path
inline constexpr std::size_t kMaxContentSize = 104857600;         // 100 MiB of file content
inline constexpr std::size_t kMaxBatchSize = 1000;                // paths of one batch delete
inline constexpr std::size_t kMaxHistory = 1000;                  // command history entries
inline constexpr std::int64_t kDefaultCommandTimeout = 300;       // seconds
inline constexpr std::int64_t kMaxCommandTimeout = 3600;          // seconds
inline constexpr std::string_view kSandboxFolderName = "harborvault_sandbox";

// 39 entries; "mkfs" stands twice on purpose (the list is reported as it is).
inline constexpr std::array<std::string_view, 39> kDefaultBlacklistCommands = {
    "shutdown", "reboot",  "halt",   "poweroff", "init",   "useradd",  "userdel",      "usermod",
    "passwd",   "groupadd", "groupdel", "fdisk", "mkfs",   "mount",    "umount",       "dd",
    "apt",      "apt-get", "yum",    "dnf",      "rpm",    "dpkg",     "pacman",       "systemctl",
    "service",  "chkconfig", "mkfs", "format",   "ifconfig", "ip",     "route",        "iptables",
    "firewall-cmd", "reg", "regedit", "sc",      "net",    "netsh",    "powercfg"};

inline constexpr std::array<std::string_view, 20> kDefaultBlacklistDirs = {
    "/bin",  "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/etc",
    "/boot", "/dev",  "/proc",    "/sys",      "/root",          "C:\\Windows",     "C:\\Windows\\System32",
    "C:\\Windows\\SysWOW64", "C:\\Program Files", "C:\\Program Files (x86)", "/System", "/Library",
    "/Applications"};

// Reported as "system_directories" and consulted after the directory blacklist; never changes.
inline constexpr std::array<std::string_view, 6> kSystemDirectories = {
    "C:\\Windows",       "C:\\Windows\\System32",    "C:\\Windows\\SysWOW64",
    "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"};

}  // namespace harborvault::sandbox
