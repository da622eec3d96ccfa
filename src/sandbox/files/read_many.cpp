// Several files read in one call. Each path succeeds or fails on its own, with read_file's answer
// for that path; together the contents stay within one read limit, so that the reply is no larger
// than a single read_file may make it.
#include <string>

#include "sandbox/constants.hpp"
#include "sandbox/files/read.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace confine;
using namespace files;

namespace {

std::string overTotal(std::size_t limit) {
  return "not read: with the files before it the answer would pass the read limit of " + std::to_string(limit) +
         " bytes; read it on its own";
}

}  // namespace

Result<ReadMultipleFilesResponse> Service::ReadMultipleFiles(const ReadMultipleFilesRequest& req,
                                                             const CallContext& ctx) {
  if (!req.Paths || req.Paths->empty()) return Error("paths list cannot be empty");
  if (req.Paths->size() > kMaxReadPaths) {
    return Error("paths count exceeds maximum allowed count of " + std::to_string(kMaxReadPaths));
  }
  const auto limit = static_cast<std::size_t>(maxReadBytes.load());
  std::size_t used = 0;  // content bytes of the files read so far
  ReadMultipleFilesResponse resp;
  resp.Files.reserve(req.Paths->size());
  for (const std::string& path : *req.Paths) {
    // A stopped call answers nothing: the files not reached would otherwise read as failures.
    if (Status done = ctx.Err(); !done.ok()) return done.error();
    FileContent& entry = resp.Files.emplace_back();
    entry.Path = path;
    Result<OpenedFile> file = OpenForReading(*this, path);
    if (!file.ok()) {
      entry.Error = file.error().message();
      continue;
    }
    // A file that fits the limit alone but not beside the others is left for a call of its own,
    // without being read.
    const struct stat& st = file->st;
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<std::uintmax_t>(st.st_size) <= limit &&
        static_cast<std::uintmax_t>(st.st_size) > limit - used) {
      entry.Error = overTotal(limit);
      continue;
    }
    Result<std::string> content = ReadWhole(file.value(), limit);
    if (!content.ok()) {
      entry.Error = content.error().message();
      continue;
    }
    if (content->size() > limit - used) {  // grew meanwhile, or not a regular file
      entry.Error = overTotal(limit);
      continue;
    }
    used += content->size();
    entry.Content = std::move(content).value();
  }
  return resp;
}

}  // namespace harborvault::sandbox
