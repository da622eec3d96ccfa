// Every command and task runs contained when the server was started so: the kernel rules and the
// temporary directory of each run come from the one Containment made at start-up.
#include <utility>

#include "sandbox/service.hpp"

namespace harborvault::sandbox {

void Service::SetContainment(std::shared_ptr<const process::Containment> c) { containment = std::move(c); }

std::shared_ptr<const process::Containment> Service::GetContainment() const { return containment; }

Result<process::ContainedRun> Service::containRun(CommandPermissionLevel level) const {
  if (!containment) return process::ContainedRun{};
  return containment->ForRun(level == 0);
}

}  // namespace harborvault::sandbox
