// Reading files of the sandbox for read_file and read_multiple_files: opening a client path for
// reading, the whole content within the read limit, and a range of lines streamed from the file.
// Internal to the sandbox file code.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/files/common.hpp"
#include "sandbox/service.hpp"
#include "types/records.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace harborvault::sandbox::files {

// A file opened for reading beneath the root, with what fstat said of it then.
struct OpenedFile {
  UniqueFD fd;
  struct stat st;
  std::string path;  // the absolute path messages name
};

// clientPath opened read-only (non-blocking, so that a named pipe answers with what it holds
// instead of waiting for a writer). Errors: "invalid path", the confinement refusals,
// "file not found", "failed to read file: <why>" (a directory among them).
Result<OpenedFile> OpenForReading(const Service& service, std::string_view clientPath);

// Everything the file holds, refused (OverReadLimit) once it would pass limit bytes: a regular
// file from its size before a byte is read, a file that grows or a pipe that holds more once the
// read gets there, so memory stays within the limit.
Result<std::string> ReadWhole(const OpenedFile& file, std::size_t limit);

// The refusal of a whole read past the limit; size is the file's size or "more than <limit>".
Error OverReadLimit(std::string_view size, std::size_t limit);

// Lines of the file (offset and limit as read_file takes them), their bytes exactly as stored, at
// most maxBytes of them: a range that would pass it ends at the last whole line within it and says
// Truncated. A regular file is streamed in two passes (one counting lines, one reading the range)
// and never held whole; anything else is read whole within maxBytes first. Looks at ctx between
// chunks and stops with its error.
Result<types::ReadFileResponse> ReadLines(const OpenedFile& file, std::optional<std::int64_t> offset,
                                          std::optional<std::int64_t> limit, std::size_t maxBytes,
                                          const CallContext& ctx);

// The number of '\n' bytes in [data, data + size).
std::size_t CountNewlines(const char* data, std::size_t size);

}  // namespace harborvault::sandbox::files
