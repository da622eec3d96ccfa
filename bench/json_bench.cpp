// Encoding throughput of the JSON writer on the largest payload the tools produce: a read_file
// response of 10 MiB, as ASCII text and as mixed UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "types/records.hpp"
#include "util/json.hpp"

namespace {

using harborvault::types::ReadFileResponse;

// Builds texts of an exact byte size, then times MarshalTo into a reused buffer and Unmarshal into
// a fresh object. The inputs are prepared outside the timed loops, and the 10 MiB texts are static
// because the library may call a benchmark function several times while it settles on an iteration
// count.
std::string asciiText(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 {}[]:,<>&\n";
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

std::string mixedText(std::size_t n) {
  std::string s;
  s.reserve(n);
  const std::string line = "sandbox 沙箱目录 naïve café — \"quoted\" \\ tab\there 😀 end\n";
  while (s.size() < n) s += line;
  s.resize(n - 8);
  while (s.size() < n) s += 'x';  // never end inside a multi-byte sequence
  return s;
}

void encode(benchmark::State& state, const std::string& text) {
  ReadFileResponse r{text};
  std::string out;
  // Reserves twice the text's size plus a little for escapes and the surrounding JSON. clear()
  // keeps the capacity, so later passes write into memory already allocated.
  out.reserve(text.size() * 2 + 32);
  for (auto _ : state) {
    out.clear();
    auto st = harborvault::json::MarshalTo(out, r);
    benchmark::DoNotOptimize(out.data());
    if (!st.ok()) state.SkipWithError("marshal failed");
  }
  // The rate counts bytes of raw text, not the longer escaped output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeReadFileAscii10MiB(benchmark::State& state) {
  static const std::string text = asciiText(10 << 20);
  encode(state, text);
}
BENCHMARK(BM_EncodeReadFileAscii10MiB)->Unit(benchmark::kMillisecond);

void BM_EncodeReadFileMixedUtf8_10MiB(benchmark::State& state) {
  static const std::string text = mixedText(10 << 20);
  encode(state, text);
}
BENCHMARK(BM_EncodeReadFileMixedUtf8_10MiB)->Unit(benchmark::kMillisecond);

void BM_DecodeCreateFileRequest1MiB(benchmark::State& state) {
  harborvault::types::CreateFileRequest req{"docs/a.txt", asciiText(1 << 20)};
  std::string text = harborvault::json::Marshal(req).value();
  for (auto _ : state) {
    // A new object in each pass, so the time includes allocating the decoded strings.
    harborvault::types::CreateFileRequest back;
    auto st = harborvault::json::Unmarshal(text, back);
    benchmark::DoNotOptimize(back.Content.data());
    if (!st.ok()) state.SkipWithError("unmarshal failed");
  }
  // Here the rate counts the JSON text read, escapes included, unlike the encoding figures.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCreateFileRequest1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
