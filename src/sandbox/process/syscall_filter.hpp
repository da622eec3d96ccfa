// The system-call filter a contained command runs under, built once with libseccomp and kept as
// a ready BPF program, so that the child only hands the kernel a pointer between fork and exec.
// It closes what file-system rules cannot: typing into the server's terminal (TIOCSTI), io_uring
// (its requests bypass this very filter), and with the network off every socket() but netlink.
#pragma once

#include <linux/filter.h>

#include "util/error.hpp"

namespace harborvault::sandbox::process {

// The program for a run with or without the network; lives as long as the process. An error when
// libseccomp could not build it.
Result<const sock_fprog*> SyscallFilter(bool network);

}  // namespace harborvault::sandbox::process
