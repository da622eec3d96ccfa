// The tools this server offers, as rows bound to one Service. Every transport serves the same rows
// in this order.
#pragma once

#include <vector>

#include "sandbox/service.hpp"
#include "tools/tool.hpp"

namespace harborvault::tools {

// The rows, in table order, their handlers calling into service (which must outlive them).
std::vector<Tool> Table(sandbox::Service& service);

}  // namespace harborvault::tools
