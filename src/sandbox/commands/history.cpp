// The command history that both execution paths append to, and its paging and clearing tools.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "sandbox/commands/uuid.hpp"
#include "sandbox/constants.hpp"
#include "sandbox/service.hpp"

namespace harborvault::sandbox {

using namespace commands;
using namespace confine;

namespace {

// Keeps a bounded list of executed commands in memory, oldest first, and mirrors each addition to
// the audit log. An entry is built without a lock from size-limited copies of the request's text,
// then appended under the exclusive lock on mu, so callers must not hold mu when they add one.
// Readers filter and page under the shared lock and receive copies, which stay valid after entries
// are evicted or cleared.
constexpr std::int64_t kMaxHistoryPage = 100;

// At most kMaxHistoryTextBytes of text, marker included: a history page or an audit line must not
// grow with what a client sends. Cut before a UTF-8 continuation byte, so the kept part stays whole.
std::string cutHistoryText(const std::string& text) {
  if (text.size() <= kMaxHistoryTextBytes) return text;
  constexpr std::size_t kMarkerRoom = 40;  // "... [" + up to 20 digits + " bytes omitted]"
  // With a limit of 1000, a text of 1500 bytes keeps 960 and gains "... [540 bytes omitted]", 983
  // bytes in all. The limit must stay above kMarkerRoom, or this unsigned subtraction wraps.
  std::size_t keep = kMaxHistoryTextBytes - kMarkerRoom;
  // text[keep] is the first byte dropped; if it continues a character, the cut moves back to that
  // character's lead byte. A four-byte character at 958 to 961 moves keep from 960 to 958. Three
  // steps are enough for valid UTF-8 and bound the loss on invalid input.
  for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
  std::string out = text.substr(0, keep);
  out += "... [" + std::to_string(text.size() - keep) + " bytes omitted]";
  return out;
}

}  // namespace

std::shared_ptr<CommandHistoryEntry> Service::createHistoryEntry(const std::string& command, const StringList& args,
                                                                 const std::string& workDir, std::int64_t exitCode,
                                                                 bool success, Time startTime, Time endTime,
                                                                 const std::string& user,
                                                                 CommandPermissionLevel permissionLevel,
                                                                 const StringMap& environment) const {
  auto entry = std::make_shared<CommandHistoryEntry>();
  entry->ID = NewUUID();
  entry->Command = cutHistoryText(command);
  // Absent arguments stay absent rather than becoming an empty list, and the environment below is
  // treated the same way.
  if (args) {
    entry->Args.emplace();
    entry->Args->reserve(args->size());
    for (const std::string& arg : *args) entry->Args->push_back(cutHistoryText(arg));
  }
  entry->WorkDir = cutHistoryText(workDir);
  entry->StartTime = startTime;
  entry->EndTime = endTime;
  // The cast truncates, so a run of 1.9996 s is recorded as 1999 ms.
  entry->Duration = std::chrono::duration_cast<std::chrono::milliseconds>(endTime.instant - startTime.instant).count();
  entry->ExitCode = exitCode;
  entry->Success = success;
  entry->User = user;
  entry->PermissionLevel = permissionLevel;
  if (environment) {
    entry->Environment.emplace();
    // Names are cut too, so two long names that become identical share one slot, and the first
    // one's value stays.
    for (const auto& [name, value] : *environment)
      entry->Environment->emplace(cutHistoryText(name), cutHistoryText(value));
  }
  return entry;
}

void Service::addCommandHistory(std::shared_ptr<const CommandHistoryEntry> entry) {
  static const std::vector<std::string> kNoArgs;
  std::unique_lock lock(mu);
  if (commandHistory.size() >= kMaxHistory) {
    // Leaves the newest kMaxHistory - 1 entries, so the append below brings the list to exactly
    // kMaxHistory. With a maximum of 1000 and 1000 entries, one is erased.
    commandHistory.erase(commandHistory.begin(), commandHistory.end() - (kMaxHistory - 1));
  }
  commandHistory.push_back(entry);
  // Under the lock, so that the audit trail has the same order as the history.
  auditLogger.Info("command executed", {{"id", entry->ID},
                                        {"command", entry->Command},
                                        {"args", entry->Args ? *entry->Args : kNoArgs},
                                        {"work_dir", entry->WorkDir},
                                        {"user", entry->User},
                                        {"permission_level", entry->PermissionLevel},
                                        {"start_time", entry->StartTime},
                                        {"end_time", entry->EndTime},
                                        {"duration_ms", entry->Duration},
                                        {"exit_code", entry->ExitCode},
                                        {"success", entry->Success}});
}

GetCommandHistoryResponse Service::GetCommandHistory(const GetCommandHistoryRequest& req) const {
  std::shared_lock lock(mu);
  // These point into commandHistory itself, so they are valid only while the lock is held; the
  // entries of the page are copied out before it is released.
  std::vector<const std::shared_ptr<const CommandHistoryEntry>*> selected;
  selected.reserve(commandHistory.size());
  for (const auto& entry : commandHistory) {
    if (req.User.empty() || entry->User == req.User) selected.push_back(&entry);
  }
  GetCommandHistoryResponse resp;
  // Counts the matches after the user filter but before paging, so a client can tell how many
  // pages there are.
  resp.Total = static_cast<std::int64_t>(selected.size());
  if (selected.empty()) return resp;  // "history": null, unlike a page past the end

  const std::int64_t offset = std::max<std::int64_t>(req.Offset, 0);
  // A limit outside 1 to 100 is not an error: 0 and 250 both give a page of 100.
  const std::int64_t limit = req.Limit >= 1 && req.Limit <= kMaxHistoryPage ? req.Limit : kMaxHistoryPage;
  const std::size_t from = static_cast<std::size_t>(std::min(offset, resp.Total));
  // offset may be near the int64 maximum: compare before adding.
  const std::size_t to = static_cast<std::size_t>(offset >= resp.Total - limit ? resp.Total : offset + limit);
  // With 250 matches and a limit of 100, offset 200 returns entries 200 to 249. Offset 300 sets
  // both ends to 250 and yields an empty list rather than null.
  resp.History.emplace();
  resp.History->reserve(to > from ? to - from : 0);
  for (std::size_t i = from; i < to; ++i) resp.History->push_back(*selected[i]);
  return resp;
}

OperationResponse Service::ClearCommandHistory(const ClearCommandHistoryRequest&) {
  std::unique_lock lock(mu);
  const std::size_t cleared = commandHistory.size();
  commandHistory = {};
  commandHistory.reserve(100);
  logger.Info("command history cleared", {{"cleared_count", cleared}});
  // The audit log keeps its earlier lines and gains a record of the clearing, written under the
  // lock so that it falls in order among the command entries.
  auditLogger.Info("command history cleared", {{"cleared_count", cleared}});
  return OperationResponse{.Success = true, .Message = "operation completed successfully"};
}

}  // namespace harborvault::sandbox
