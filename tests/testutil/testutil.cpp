#include "testutil/testutil.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace harborvault::testutil {

CapturedLog::CapturedLog() : state(std::make_shared<State>()) {
  LoggerOptions opts;
  opts.sampleFirst = 0;  // tests count events exactly
  opts.sink = [s = state](std::string_view line) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->lines.emplace_back(line);
  };
  logger = NewLogger(opts);
}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard<std::mutex> lock(state->mu);
  return state->lines;
}

std::vector<boost::json::object> CapturedLog::Events(std::string_view msg) const {
  std::vector<boost::json::object> out;
  for (const std::string& line : Lines()) {
    boost::json::value v = boost::json::parse(line);
    if (v.as_object().at("msg").as_string() == msg) out.push_back(v.as_object());
  }
  return out;
}

void CapturedLog::Clear() {
  std::lock_guard<std::mutex> lock(state->mu);
  state->lines.clear();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  // Read with read(2): a process reaped between the open and the read fails the read with ESRCH,
  // which a stream would throw instead of reporting as gone.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  std::string line(buf, static_cast<std::size_t>(n));
  // The state letter follows the command name, which is in parentheses and may hold anything.
  std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

pid_t ReadPidFile(const fs::path& file, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  WaitFor(
      [&] {
        std::ifstream in(file);
        // echo writes the number and its line end at once: a line end means the number is whole.
        std::string line;
        if (!std::getline(in, line) || in.eof()) return false;
        pid = static_cast<pid_t>(std::atol(line.c_str()));
        return true;
      },
      limit);
  return pid;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "hvtest-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = fs::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir, ec);
}

SandboxTest::SandboxTest() : root(tmp.path() / "box") {
  auto made = sandbox::NewService(root.string(), log.logger);
  if (!made.ok()) throw std::runtime_error(made.error().message());
  service = made.value();
}

void SandboxTest::WriteFile(const fs::path& rel, std::string_view content) const {
  fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string SandboxTest::ReadFile(const fs::path& rel) const {
  std::ifstream in(root / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace harborvault::testutil
