// The stdio transport end to end through real pipes: the input is what a client writes (lines,
// partial lines, lines over the limit, no final newline), and every line the server writes back
// must be one JSON object. A short line limit brings the over-long path within reach.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "fuzz_tools.hpp"
#include "mcp/profile.hpp"
#include "stdio/server.hpp"

namespace {

using namespace harborvault;

void WriteAllAndClose(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) break;  // the server stopped reading: what is left does not matter
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string ReadAllAndClose(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto core = [] {
    auto c = mcp::Core::New(fuzz::EchoTools(), mcp::StdioProfile("fuzz"), fuzz::QuietLogger());
    if (!c.ok()) std::abort();
    return c.value();
  }();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::thread writer(WriteAllAndClose, in[1], data, size);
  std::string written;
  std::thread reader([&] { written = ReadAllAndClose(out[0]); });
  {
    stdio::ServingLimits limits;
    limits.maxMessageBytes = 1024;
    stdio::Server server(core, limits);
    (void)server.Run(in[0], out[1], std::stop_token());
  }
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  std::size_t start = 0;
  while (start < written.size()) {
    std::size_t nl = written.find('\n', start);
    if (nl == std::string::npos) std::abort();  // every message ends with its newline
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(std::string_view(written).substr(start, nl - start), ec);
    if (ec || !v.is_object()) std::abort();
    start = nl + 1;
  }
  return 0;
}
