/*
 * Builds a Landlock ruleset and applies it, turning the callers' access flags into kernel rights.
 * Create fixes which rights are handled, Allow adds one rule per grant, and RestrictSelf enforces
 * the finished set. The handled rights are kept in the Ruleset because the kernel rejects a rule
 * that names a right outside them. Each failed system call is reported from errno.
 */
#include "sandbox/process/landlock.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sandbox/confine/command_rules.hpp"

namespace harborvault::sandbox::process::landlock {

namespace {

// The kernel's values (include/uapi/linux/landlock.h); the ABI that brought each is noted.
constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;             // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14;          // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15;          // ABI 5
// Bits start again at 0 because network rights and scopes travel in their own fields; kNetBindTcp
// and kExecute are the same number.
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
constexpr unsigned kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

// Rights that make sense on a file that is not a directory; the kernel refuses the others there.
constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Field order and widths are the kernel's, and Create may pass only the first one or two fields,
// so none can be reordered.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;
  std::uint64_t scoped;
};

// Packed to 12 bytes like the kernel's struct; natural alignment would make it 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// A kernel refuses a ruleset with rights it does not know, so newer bits depend on the ABI. ABI 4
// gives the same set as 3, as it brought only network rights.
std::uint64_t fsRights(int abi) {
  std::uint64_t r = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
                    kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) r |= kRefer;
  if (abi >= 3) r |= kTruncate;
  if (abi >= 5) r |= kIoctlDev;
  return r;
}

// Takes no account of the ABI or the file type; Allow masks the result for both.
std::uint64_t toLandlock(unsigned access) {
  std::uint64_t r = 0;
  if (access & confine::kRead) r |= kReadFile | kReadDir;
  if (access & confine::kWrite) {
    // Everything that changes a tree except making device nodes, which nothing here grants.
    r |= kWriteFile | kRemoveDir | kRemoveFile | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeSym | kRefer |
         kTruncate;
  }
  if (access & confine::kExecute) r |= kExecute;
  if (access & confine::kDevice) r |= kIoctlDev;
  return r;
}

// Must directly follow the failing call, before anything else can change errno.
Error sysError(const char* what) { return Wrap(what, std::error_code(errno, std::generic_category())); }

}  // namespace

int Abi() {
  static const int abi = [] {
    // With this flag, a null attribute and size 0, the call returns the version instead of a
    // descriptor. Any error counts as 0.
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

Result<Ruleset> Ruleset::Create(int abi, const Scope& scope) {
  if (abi < 1) return Error("landlock is not available");
  RulesetAttr attr{};
  attr.handledAccessFs = fsRights(abi);
  // Below ABI 4 the request is dropped without an error, as are the scopes below ABI 6.
  if (scope.denyTcp && abi >= 4) attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) {
    if (scope.scopeSignals) attr.scoped |= kScopeSignal;
    if (scope.scopeAbstractSockets) attr.scoped |= kScopeAbstractUnix;
  }
  // Older kernels know only the leading fields, and take a shorter attribute.
  std::size_t size = abi >= 6 ? sizeof attr : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
  // The size is 8 bytes for ABI 1 to 3, 16 for 4 and 5, and 24 from 6.
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return sysError("landlock_create_ruleset");
  Ruleset r;
  r.fd = util::UniqueFD(static_cast<int>(fd));
  r.handledFs = attr.handledAccessFs;
  return r;
}

Status Ruleset::Allow(int pathFd, unsigned access, bool directory) {
  // For example, kWrite at ABI 2 loses kTruncate here.
  std::uint64_t allowed = toLandlock(access) & handledFs;
  // On a plain file kRead keeps kReadFile and loses kReadDir.
  if (!directory) allowed &= kFileRights;
  // The kernel refuses a rule without rights, so kDevice alone on ABI 4 succeeds without adding
  // one.
  if (allowed == 0) return {};
  PathBeneathAttr attr{allowed, pathFd};
  // Rules add up, so a later call can widen access but not narrow it. The kernel needs pathFd only
  // during the call.
  if (::syscall(SYS_landlock_add_rule, fd.get(), kRulePathBeneath, &attr, 0) != 0) {
    return sysError("landlock_add_rule");
  }
  return {};
}

Status RestrictSelf(int rulesetFd) {
  // Children inherit the restriction, and a further ruleset can only tighten it.
  if (::syscall(SYS_landlock_restrict_self, rulesetFd, 0) != 0) return sysError("landlock_restrict_self");
  return {};
}

}  // namespace harborvault::sandbox::process::landlock
