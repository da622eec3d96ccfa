// How both execution paths read a finished process: the exit code they report and the captured
// text they hand back.
#pragma once

#include <cstdint>
#include <string>

#include "sandbox/process.hpp"

namespace harborvault::sandbox {

// 0 only for a clean run. A process that ended on a signal has no exit status, and neither has a
// run that failed to start or was stopped after its program had already exited: those give -1.
inline std::int64_t exitCodeOf(const ProcessResult& result) {
  if (!result.runError) return 0;
  if (result.started && result.exitCode > 0) return result.exitCode;
  return -1;
}

// The stream's text, marked when the output bound cut it short. Consumes text.
inline std::string outputText(std::string& text, bool truncated) {
  if (truncated) text += "\n[output truncated]";
  return std::move(text);
}

}  // namespace harborvault::sandbox
