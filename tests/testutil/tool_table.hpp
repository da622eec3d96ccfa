// The names of the tools the program is built from, read from the table itself, so that a test that
// counts or names tools never keeps a list of its own that a new tool would make wrong. Header-only:
// only the binaries that link the table (hv_tools) include it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil/testutil.hpp"
#include "tools/table.hpp"

namespace harborvault::testutil {

// The names of the table's rows that keep holds for (all of them without keep), in table order.
// The rows are made on a throwaway sandbox: only their names and annotations are read.
inline std::vector<std::string> TableToolNames(const std::function<bool(const tools::Tool&)>& keep = nullptr) {
  TempDir tmp;
  CapturedLog log;
  auto service = sandbox::NewService((tmp.path() / "box").string(), log.logger);
  if (!service.ok()) throw std::runtime_error(service.error().message());
  std::vector<std::string> names;
  for (const tools::Tool& t : tools::Table(*service.value())) {
    if (!keep || keep(t)) names.push_back(t.name);
  }
  return names;
}

// The tools -read-only leaves: those whose annotations say they change nothing.
inline std::vector<std::string> ReadOnlyToolNames() {
  return TableToolNames([](const tools::Tool& t) { return t.annotations.readOnlyHint; });
}

}  // namespace harborvault::testutil
