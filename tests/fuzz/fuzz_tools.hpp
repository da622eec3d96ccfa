// The server's own tool rows (names, descriptions, schemas) with every handler replaced by one that
// answers the checked arguments back: the harnesses reach every schema and reply path without a
// fuzzed input ever running a command or touching a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "tools/table.hpp"
#include "types/mcp.hpp"

namespace harborvault::fuzz {

// A property a harness asserts: a broken one is named on standard error before the abort that
// makes libFuzzer keep the input.
inline void Check(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Lines are formatted as in the server (hostile text goes through the log writer too), then dropped.
inline Logger QuietLogger() {
  LoggerOptions options;
  options.sink = [](std::string_view) {};
  return NewLogger(std::move(options));
}

inline std::vector<tools::Tool> EchoTools() {
  static const std::shared_ptr<sandbox::Service> service = [] {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("hv_fuzz_sandbox_" + std::to_string(::getpid()))).string();
    auto s = sandbox::NewService(dir, QuietLogger());
    if (!s.ok()) std::abort();
    static struct Cleanup {
      std::string dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{dir};
    return s.value();
  }();
  std::vector<tools::Tool> rows = tools::Table(*service);
  for (tools::Tool& row : rows) {
    row.handler = [](const CallContext&, const json::Value& args,
                     tools::ArgumentReading) -> Result<std::optional<tools::Output>> {
      tools::Output out;
      out.content.push_back(types::TextContent{"text", json::Marshal(args).value()});
      return std::optional<tools::Output>(std::move(out));
    };
  }
  return rows;
}

}  // namespace harborvault::fuzz
