#include "sandbox/commands/task_output.hpp"

#include <algorithm>
#include <atomic>

namespace harborvault::sandbox::commands {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes the lead byte c says its character has; 1 for anything that is no lead.
std::size_t sequenceLength(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::size_t WholeCharacters(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t lead = n;
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if (!continuation(text[lead])) {
      return lead + sequenceLength(text[lead]) > n ? lead : n;
    }
  }
  return n;  // no lead byte among the last four: not UTF-8 anyway, nothing to wait for
}

TaskOutput::TaskOutput(std::size_t keepBytes) : keep(keepBytes) {}

void TaskOutput::Append(TaskStream stream, std::string_view data) {
  {
    std::lock_guard lock(m);
    Ring& r = rings[static_cast<int>(stream)];
    r.total += data.size();
    if (dropped || keep == 0) return;
    if (data.size() > keep) data.remove_prefix(data.size() - keep);
    std::uint64_t at = r.total - data.size();
    if (r.data.size() < keep) {
      // Still growing: the ring holds every byte so far, in order.
      const std::size_t room = keep - r.data.size();
      if (at == r.data.size() && data.size() <= room) {
        r.data.append(data);
        data = {};
      } else {
        r.data.resize(keep);
      }
    }
    while (!data.empty()) {
      const std::size_t pos = static_cast<std::size_t>(at % keep);
      const std::size_t n = std::min(data.size(), keep - pos);
      r.data.replace(pos, n, data.data(), n);
      data.remove_prefix(n);
      at += n;
    }
  }
  changed.notify_all();
}

void TaskOutput::Finish() {
  {
    std::lock_guard lock(m);
    finished = true;
  }
  changed.notify_all();
}

bool TaskOutput::Finished() const {
  std::lock_guard lock(m);
  return finished;
}

void TaskOutput::Drop() {
  std::lock_guard lock(m);
  dropped = true;
  // Assigned afresh rather than cleared, so that the memory goes with the text.
  for (Ring& r : rings) r.data = std::string();
}

bool TaskOutput::Dropped() const {
  std::lock_guard lock(m);
  return dropped;
}

std::uint64_t TaskOutput::KeptBytes() const {
  std::lock_guard lock(m);
  return rings[0].data.size() + rings[1].data.size();
}

std::uint64_t TaskOutput::oldest(const Ring& r) const {
  if (dropped) return r.total;
  return r.total - std::min<std::uint64_t>(r.total, keep);
}

void TaskOutput::copyOut(const Ring& r, std::uint64_t from, std::uint64_t to, std::string& out) const {
  out.reserve(out.size() + static_cast<std::size_t>(to - from));
  while (from < to) {
    const std::size_t pos = static_cast<std::size_t>(from % keep);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, keep - pos));
    out.append(r.data, pos, n);
    from += n;
  }
}

std::string TaskOutput::Text(TaskStream stream) const {
  std::lock_guard lock(m);
  if (dropped) return {};  // the record says output_dropped instead
  const Ring& r = rings[static_cast<int>(stream)];
  std::uint64_t from = oldest(r);
  std::string text;
  if (from > 0) {
    // A character cut by the drop goes with the dropped bytes.
    for (int k = 0; k < 3 && from < r.total; ++k) {
      std::string first;
      copyOut(r, from, from + 1, first);
      if (!continuation(first[0])) break;
      ++from;
    }
    text = "... [" + std::to_string(from) + " earlier bytes dropped] ...\n";
  }
  copyOut(r, from, r.total, text);
  return text;
}

OutputSlice TaskOutput::readLocked(TaskStream stream, std::uint64_t offset, std::size_t maxBytes) const {
  const Ring& r = rings[static_cast<int>(stream)];
  OutputSlice slice;
  offset = std::min(offset, r.total);
  if (const std::uint64_t first = oldest(r); offset < first) {
    slice.skipped = first - offset;
    offset = first;
    for (int k = 0; k < 3 && offset < r.total; ++k) {
      std::string b;
      copyOut(r, offset, offset + 1, b);
      if (!continuation(b[0])) break;
      ++offset;
      ++slice.skipped;
    }
  }
  const std::uint64_t available = r.total - offset;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, maxBytes));
  copyOut(r, offset, offset + n, slice.text);
  // The last character may be incomplete when bytes follow the cut or may still come.
  if (n < available || !finished) slice.text.resize(WholeCharacters(slice.text));
  slice.next = offset + slice.text.size();
  slice.more = n < available;
  return slice;
}

OutputSlice TaskOutput::Read(TaskStream stream, std::uint64_t offset, std::size_t maxBytes) const {
  std::lock_guard lock(m);
  return readLocked(stream, offset, maxBytes);
}

bool TaskOutput::readyLocked(std::uint64_t stdoutOffset, std::uint64_t stderrOffset, std::size_t maxBytes) const {
  if (finished) return true;
  auto ready = [&](TaskStream s, std::uint64_t offset) {
    const Ring& r = rings[static_cast<int>(s)];
    if (offset >= r.total) return false;
    if (offset < oldest(r)) return true;
    OutputSlice slice = readLocked(s, offset, std::min<std::size_t>(maxBytes, 4));
    return !slice.text.empty();
  };
  return ready(TaskStream::Stdout, stdoutOffset) || ready(TaskStream::Stderr, stderrOffset);
}

Status TaskOutput::Wait(std::uint64_t stdoutOffset, std::uint64_t stderrOffset, std::size_t maxBytes,
                        std::chrono::steady_clock::time_point until, const CallContext& ctx) {
  until = std::min(until, ctx.Deadline());
  std::atomic<bool> stop{false};
  // The cancel only raises the flag and wakes the waiters; registered before m is taken, since
  // a context already cancelled runs it here at once.
  CallContext::CancelRegistration onCancel = ctx.OnCancel([this, &stop] {
    {
      std::lock_guard lock(m);
      stop = true;
    }
    changed.notify_all();
  });
  {
    std::unique_lock lock(m);
    changed.wait_until(lock, until, [&] { return stop.load() || readyLocked(stdoutOffset, stderrOffset, maxBytes); });
  }
  return ctx.Err();
}

}  // namespace harborvault::sandbox::commands
