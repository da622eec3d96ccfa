/*
 * Builds the seccomp programs that refuse a few system calls with an errno and allow the rest.
 * SyscallFilter picks one of two variants, with or without network, and has build() make it on
 * first request. build() states the rules through libseccomp, exports them as BPF into a memory
 * file and reads them back into a Program. Callers get a pointer into that cached Program, so it
 * stays valid until the process ends.
 */
#include "sandbox/process/syscall_filter.hpp"

#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace harborvault::sandbox::process {

namespace {

// prog.filter points into code's buffer, so code must not be resized or copied elsewhere once prog
// is set.
struct Program {
  std::vector<sock_filter> code;
  sock_fprog prog{};
};

struct ContextDeleter {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};
using Context = std::unique_ptr<void, ContextDeleter>;

// libseccomp returns a negated errno: -EINVAL becomes EINVAL here.
Error seccompError(const char* what, int rc) { return Wrap(what, std::error_code(-rc, std::generic_category())); }

Result<std::unique_ptr<Program>> build(bool network) {
  Context ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return Error("seccomp_init failed");
  // The child sets no_new_privs itself; the exported program must not depend on libseccomp doing it.
  seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_NNP, 0);
  int rc;
  // Only the low 32 bits of an ioctl request count: the kernel ignores the rest.
  for (unsigned long request : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)}) {
    rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                          SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFUL, request));
    if (rc != 0) return seccompError("seccomp rule for ioctl", rc);
  }
  // Operations queued on an io_uring run in the kernel without passing the filter, so a ring could
  // open sockets despite the rule below.
  for (int nr : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EPERM), nr, 0);
    if (rc != 0) return seccompError("seccomp rule for io_uring", rc);
  }
  // Every family but netlink gets EACCES, AF_UNIX included.
  if (!network) {
    // Netlink stays: it reads the host's interfaces and routes, it reaches no other host.
    rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                          SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(AF_NETLINK)));
    if (rc != 0) return seccompError("seccomp rule for socket", rc);
  }
  int memfd = ::memfd_create("harborvault-filter", MFD_CLOEXEC);
  if (memfd < 0) return Wrap("memfd_create", std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{memfd};
  rc = seccomp_export_bpf(ctx.get(), memfd);
  if (rc != 0) return seccompError("seccomp_export_bpf", rc);
  // The size must be a whole number of 8-byte instructions: 320 bytes give 40.
  off_t size = ::lseek(memfd, 0, SEEK_END);
  if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) return Error("seccomp program is malformed");
  auto program = std::make_unique<Program>();
  program->code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
  // pread takes its own offset, as the export left the file position at the end.
  if (::pread(memfd, program->code.data(), static_cast<std::size_t>(size), 0) != size) {
    return Error("seccomp program could not be read back");
  }
  program->prog.len = static_cast<unsigned short>(program->code.size());
  program->prog.filter = program->code.data();
  return program;
}

}  // namespace

Result<const sock_fprog*> SyscallFilter(bool network) {
  static std::mutex mu;
  static Result<std::unique_ptr<Program>>* built[2] = {nullptr, nullptr};  // kept for the life of the process
  std::lock_guard lock(mu);
  auto*& slot = built[network ? 1 : 0];
  // A failure is kept too: later calls return the same error without building again.
  if (slot == nullptr) slot = new Result<std::unique_ptr<Program>>(build(network));
  if (!slot->ok()) return slot->error();
  return &slot->value()->prog;
}

}  // namespace harborvault::sandbox::process
