// Shared test fixtures: a fresh temporary sandbox with a service, and a logger whose lines the test
// can read back.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/service.hpp"
#include "util/logger.hpp"

namespace harborvault::testutil {

namespace fs = std::filesystem;

// Collects every line a logger writes; thread-safe.
class CapturedLog {
 public:
  CapturedLog();
  Logger logger;
  std::vector<std::string> Lines() const;
  // Parsed lines whose "msg" equals msg.
  std::vector<boost::json::object> Events(std::string_view msg) const;
  std::size_t Count(std::string_view msg) const { return Events(msg).size(); }
  void Clear();

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state;
};

// Polls cond until it holds or the limit passes; returns its last value. For conditions that no
// event announces (a process gone, a line logged by another thread); wait on the event where
// there is one.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20));

// No such process, or a zombie: either way it runs no more. A killed orphan may wait for a reaper
// that never comes in a container whose init does not reap.
bool ProcessGone(pid_t pid);

// The pid a process wrote to file (a shell's "echo $$ > file"), once the file holds it; 0 when it
// did not within limit.
pid_t ReadPidFile(const fs::path& file, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A new empty directory under the system temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return dir; }

 private:
  fs::path dir;
};

// A fresh sandbox root (a folder "box" inside a temporary directory, so tests can make siblings
// outside it) and a Service on it with a captured logger.
class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest();
  void WriteFile(const fs::path& rel, std::string_view content) const;
  std::string ReadFile(const fs::path& rel) const;

  TempDir tmp;
  fs::path root;
  CapturedLog log;
  std::shared_ptr<sandbox::Service> service;
};

}  // namespace harborvault::testutil
