// Pieces shared by the file operations (file_*.cpp): descriptors that close themselves, Go-style
// mode text, FileInfo from a stat record, directory reading by descriptor and tree removal that
// never follows a symbolic link. Internal to the sandbox file code.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "types/records.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace harborvault::sandbox::files {

using util::UniqueFD;

// The text of Go's os.FileMode for what stat reports: type letters from "dLDpSugct" (or "-"),
// then the nine permission letters, e.g. "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx".
std::string ModeString(mode_t mode);

types::FileInfo MakeFileInfo(std::string name, std::string path, const struct stat& st);

// One entry of a directory as the kernel lists it: name and d_type (DT_UNKNOWN when the file
// system does not say).
struct DirEntry {
  std::string_view name;
  unsigned char type;
};

// The entries of an open directory without "." and "..", sorted by name in byte order. The names
// live in arena. Returns 0 or the errno of the failed read.
int ReadDirEntries(int dirfd, std::vector<char>& buffer, std::string& arena, std::vector<DirEntry>& entries);

// Write all of data to fd (partial writes and EINTR handled); 0 or errno.
int WriteAll(int fd, const char* data, std::size_t size);

// How deep a tree walk or removal descends below its start. Each level holds a descriptor and a
// stack frame; a client path (at most 4096 bytes) cannot name anything deeper anyway.
inline constexpr int kMaxTreeDepth = 2048;

// Removes path and everything below it, never following a symbolic link (a link is removed, not
// its target). A path that does not exist is success. Errors read like
// "unlinkat /root/a/b: permission denied". Once ctx is done it stops before the next entry and
// returns ctx's error as it stands. By name from path's parent: for the sandbox root itself,
// whose parent is the operator's and not a client's; everything else uses RemoveAllAt.
Status RemoveAll(const std::string& path, const CallContext& ctx = {});
// Everything below the directory path, the directory itself kept: the sandbox root when the
// server may not remove or make it (it confines its own writes). A path that does not exist is
// success.
Status RemoveContents(const std::string& path, const CallContext& ctx = {});
// The same for the entry name inside the open directory parent; display is its path for errors.
Status RemoveAllAt(int parent, const std::string& name, const std::string& display, const CallContext& ctx = {});

// Go's rename on entries of open directories: an existing directory at the destination is
// refused with "file exists" (even when empty), anything else is renameat(2), which acts on the
// two entries themselves and follows no link. from and to are the paths the errors name:
// "rename /a /b: <system text>".
Status RenameAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName, const std::string& from,
                const std::string& to);

// The parent directory and the last element of a clean absolute path.
std::string ParentDir(std::string_view path);
std::string_view BaseName(std::string_view path);

}  // namespace harborvault::sandbox::files
