// The program's entry: command line, version printout, logger, JSON warm-up, the sandbox service,
// the tools, the transport task, and the wait for a stop signal or the transport's end.
#pragma once

namespace harborvault::app {

int Main(int argc, char** argv);

}  // namespace harborvault::app
