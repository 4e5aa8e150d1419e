// A redis-server for one test: on a free loopback port, nothing persisted, stopped when the object
// goes (or earlier, by stop()).
//
//   RedisServer redis;
//   ASSERT_TRUE(redis.running());
//   ... start the server with --cache redis.url() ...
#pragma once

#include <memory>
#include <string>

#include "tests/process_util.h"
#include "tests/temp_dir.h"

// Used from the thread that made it.
class RedisServer {
 public:
  static constexpr char kBinary[] = "/usr/bin/redis-server";

  RedisServer();  // a failure to start is recorded as a test failure
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool running() const { return child_ != nullptr; }
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Stops it (SIGTERM, then SIGKILL after 5 s) and waits for its end.
  void stop();

 private:
  TemporaryDirectory directory_{"corvane-redis"};  // its working directory: nothing is written there
  std::unique_ptr<testproc::Child> child_;
  int port_ = 0;
};
