// The commands' containment as the options ask for it: settings checked, the Containment made,
// and the start-up log line that says what the kernel enforces (a warning naming what it lacks).
#pragma once

#include <memory>
#include <string>

#include "app/options.hpp"
#include "sandbox/process/contain.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"

namespace harborvault::app {

// The settings the options describe; an error names the option at fault.
Result<sandbox::confine::ContainmentSettings> ContainmentSettingsOf(const Options& options,
                                                                    const std::string& sandboxDir);

// Makes the containment and logs "command containment" (and, when the kernel lacks a part,
// "command containment degraded: ..." at Warn, once).
Result<std::shared_ptr<sandbox::process::Containment>> SetUpContainment(const Options& options,
                                                                        const std::string& sandboxDir,
                                                                        const Logger& logger);

// With -self-containment on and command containment on: confines this process (see
// Containment::ConfineServer) and logs "server self-containment"; a kernel that cannot is logged
// at Warn and the server goes on. Returns whether it took effect. Call before any thread starts.
bool ConfineServer(const Options& options, const sandbox::process::Containment& containment, const Logger& logger);

}  // namespace harborvault::app
