// How both execution paths read a finished process: the exit code they report and the captured
// text they hand back.
#pragma once

#include <cstdint>
#include <string>

#include "sandbox/process/run.hpp"

namespace harborvault::sandbox::commands {

// 0 only for a clean run. A process that ended on a signal has no exit status, and neither has a
// run that failed to start or was stopped after its program had already exited: those give -1.
inline std::int64_t exitCodeOf(const process::ProcessResult& result) {
  if (!result.runError) return 0;
  if (result.started && result.exitCode > 0) return result.exitCode;
  return -1;
}

// The stream's text as a reply carries it: the beginning and, for a stream longer than the bound,
// a marker of how many bytes were dropped and the end. The cut never splits a UTF-8 sequence (the
// few bytes of one that would be split count as dropped). Consumes head and tail.
inline std::string outputText(std::string& head, std::string& tail, std::uint64_t omitted) {
  if (omitted == 0) return std::move(head) + tail;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::size_t lead = head.size();
  for (int back = 0; back < 3 && lead > 0 && continuation(head[lead - 1]); ++back) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(head[lead - 1]);
    const std::size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (want > 1 && head.size() - (lead - 1) < want) {
      omitted += head.size() - (lead - 1);
      head.resize(lead - 1);
    }
  }
  std::size_t skip = 0;
  while (skip < 3 && skip < tail.size() && continuation(tail[skip])) ++skip;
  omitted += skip;
  std::string text = std::move(head);
  text += "\n... [" + std::to_string(omitted) + " bytes omitted] ...\n";
  text.append(tail, skip);
  return text;
}

// The bounds both execution paths read output with: what a reply may carry of each stream,
// half of it the beginning and half the end.
inline void boundOutput(process::ProcessOptions& options, std::size_t replyOutputBytes) {
  options.maxOutputBytes = replyOutputBytes;
  options.keepTailBytes = replyOutputBytes / 2;
}

}  // namespace harborvault::sandbox::commands
