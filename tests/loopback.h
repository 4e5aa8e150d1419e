// TCP on 127.0.0.1 for stand-ins of registries, proxies and clients.
//
//   LoopbackListener silent(16);   // takes connections into its queue and never answers
//   point the code under test at silent.url();
#pragma once

#include <string>

#include "tests/owned_fd.h"

// The two ends of a loopback connection, IPv4 literals in 127.0.0.0/8.
struct LoopbackEnds {
  std::string to = "127.0.0.1";
  std::string from;  // empty: the one the system picks
};

// A TCP connection to `ends.to`:`port` from `ends.from`; `flags` as for socket() (with SOCK_NONBLOCK
// the connect may still be under way). -1 when it cannot be made.
int connectLoopback(int port, int flags = 0, const LoopbackEnds& ends = {});

// A TCP listener on 127.0.0.1 and a free port; nothing accepts unless its owner does. Fixed once
// made: any thread may use its descriptor.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog);

  bool listening() const { return port_ != 0; }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  OwnedFd fd_;
  int port_ = 0;
};
