// Runs a transport server on 127.0.0.1 with a free port for one test: Start on its own thread,
// toy tools in its registry, and a stop that returns what Start returned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>

#include "testutil/testutil.hpp"  // WaitFor
#include "testutil/toy_tools.hpp"
#include "util/error.hpp"

namespace harborvault::testutil {

template <class Server>
class Running {
 public:
  explicit Running(std::shared_ptr<Server> s, std::shared_ptr<Gate> gate = nullptr) : server(std::move(s)) {
    if (Status st = server->UseTools(ToyTools(std::move(gate))); !st.ok())
      throw std::runtime_error(st.error().message());
    Result<std::uint16_t> p = server->Listen(0);
    if (!p.ok()) throw std::runtime_error(p.error().message());
    port = p.value();
    result = std::async(std::launch::async, [srv = server, token = stop.get_token()] { return srv->Start(token); });
  }
  ~Running() {
    if (result.valid()) (void)Stop();
  }
  // Requests the stop and waits for Start to return.
  Status Stop() {
    stop.request_stop();
    return result.get();
  }
  bool Stopped() const { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  std::shared_ptr<Server> server;
  std::uint16_t port = 0;
  std::stop_source stop;
  std::future<Status> result;
};

}  // namespace harborvault::testutil
