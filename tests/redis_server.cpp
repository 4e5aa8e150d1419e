/*
 * Runs a redis-server child for as long as the object lives. The constructor picks a port, starts
 * the process and polls until it takes a connection; child_ is set only then, so after a failed
 * start it stays null and stop() does nothing.
 */
#include "tests/redis_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "tests/loopback.h"

RedisServer::RedisServer() {
  {
    // A port free now; the listener closes before Redis binds it.
    LoopbackListener probe(1);
    if (!probe.listening()) {
      ADD_FAILURE() << "no free loopback port for redis-server";
      return;
    }
    port_ = probe.port();
  }
  testproc::ProcessOptions options;
  options.args = {
      "--port", std::to_string(port_),      "--bind",    "127.0.0.1", "--save", "", "--appendonly", "no",
      "--dir",  directory_.path().string(), "--logfile", ""};
  options.in = testproc::Stream::closed();
  options.out = testproc::Stream::file(directory_.file("redis.out"), O_WRONLY | O_CREAT);
  options.err = testproc::Stream::inherit();
  auto child = std::make_unique<testproc::Child>(kBinary, options);
  if (!child->started()) {
    ADD_FAILURE() << "cannot start " << kBinary;
    return;
  }
  // Ready once it takes connections; bounded, as a loaded machine starts it slowly.
  for (int attempt = 0; attempt < 500; ++attempt) {
    int fd = connectLoopback(port_);
    if (fd >= 0) {
      ::close(fd);
      child_ = std::move(child);
      return;
    }
    // Waiting here also paces the loop: 500 tries of 20 ms give Redis about 10 s. If the process
    // ends early, say because the port was taken meanwhile, further tries are pointless.
    if (child->endsWithin(std::chrono::milliseconds(20))) break;
  }
  ADD_FAILURE() << "redis-server did not listen on port " << port_;
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::stop() {
  if (!child_) return;
  child_->sendSignal(SIGTERM);
  if (!child_->endsWithin(std::chrono::seconds(5))) child_->sendSignal(SIGKILL);
  (void)child_->wait(std::chrono::seconds(5));
  child_.reset();
}
