// Limits and default policy lists of the sandbox service.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace harborvault::sandbox {

inline constexpr std::size_t kMaxPathLength = 4096;          // bytes of a client path
inline constexpr std::size_t kMaxContentSize = 104857600;    // 100 MiB of file content
inline constexpr std::size_t kMaxBatchSize = 1000;           // paths of one batch delete
inline constexpr std::size_t kMaxReadPaths = 100;            // paths of one read_multiple_files
inline constexpr std::size_t kMaxHistory = 1000;             // command history entries
inline constexpr std::int64_t kDefaultCommandTimeout = 300;  // seconds
inline constexpr std::int64_t kMaxCommandTimeout = 3600;     // seconds
// Bytes of each output stream a reply carries. A reply holds both streams, and the stdio side
// sends a result twice (as text, where the JSON is escaped once more, and as structured
// content): with every byte a control byte, 2 streams x (6 + 7) bytes x 256 KiB is 6.5 MiB,
// under the 9 MiB a reply may take, with room for the rest of the answer.
inline constexpr std::size_t kDefaultReplyOutputBytes = 256 * 1024;
// How long one write to a task's stdin may wait for the task to read.
inline constexpr std::int64_t kTaskInputTimeout = 5;    // seconds
inline constexpr std::int64_t kMaxTaskOutputWait = 60;  // seconds of read_task_output's wait
inline constexpr std::int64_t kMinTaskOutputBytes = 4;  // a read's max_bytes: a whole character
// Bytes of a command or of one argument a history entry keeps.
inline constexpr std::size_t kMaxHistoryTextBytes = 4096;
inline constexpr std::string_view kSandboxFolderName = "harborvault_sandbox";

// 39 entries; "mkfs" stands twice on purpose (the list is reported as it is).
inline constexpr std::array<std::string_view, 39> kDefaultBlacklistCommands = {
    "shutdown",     "reboot",    "halt",     "poweroff", "init",     "useradd", "userdel", "usermod",
    "passwd",       "groupadd",  "groupdel", "fdisk",    "mkfs",     "mount",   "umount",  "dd",
    "apt",          "apt-get",   "yum",      "dnf",      "rpm",      "dpkg",    "pacman",  "systemctl",
    "service",      "chkconfig", "mkfs",     "format",   "ifconfig", "ip",      "route",   "iptables",
    "firewall-cmd", "reg",       "regedit",  "sc",       "net",      "netsh",   "powercfg"};

inline constexpr std::array<std::string_view, 20> kDefaultBlacklistDirs = {"/bin",
                                                                           "/sbin",
                                                                           "/usr/bin",
                                                                           "/usr/sbin",
                                                                           "/usr/local/bin",
                                                                           "/usr/local/sbin",
                                                                           "/etc",
                                                                           "/boot",
                                                                           "/dev",
                                                                           "/proc",
                                                                           "/sys",
                                                                           "/root",
                                                                           "C:\\Windows",
                                                                           "C:\\Windows\\System32",
                                                                           "C:\\Windows\\SysWOW64",
                                                                           "C:\\Program Files",
                                                                           "C:\\Program Files (x86)",
                                                                           "/System",
                                                                           "/Library",
                                                                           "/Applications"};

// Reported as "system_directories" and consulted after the directory blacklist; never changes.
inline constexpr std::array<std::string_view, 6> kSystemDirectories = {
    "C:\\Windows",       "C:\\Windows\\System32",   "C:\\Windows\\SysWOW64",
    "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"};

}  // namespace harborvault::sandbox
