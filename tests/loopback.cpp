/*
 * Makes IPv4 loopback sockets for tests, either a client connection or a listener on a port the
 * system picks. Both build their addresses in one helper and mark their sockets close-on-exec.
 * Failure is a result, not an exception: -1 from the connection, port 0 from the listener.
 */
#include "tests/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

int connectLoopback(int port, int flags, const LoopbackEnds& ends) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopbackAddress(port);
  sockaddr_in from = loopbackAddress(0);
  bool named = ::inet_pton(AF_INET, ends.to.c_str(), &address.sin_addr) == 1 &&
               (ends.from.empty() || ::inet_pton(AF_INET, ends.from.c_str(), &from.sin_addr) == 1);
  // An explicit source address has to be bound before connecting. EINPROGRESS counts as success,
  // since a non-blocking connect finishes later.
  if (!named || (!ends.from.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

LoopbackListener::LoopbackListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd_.get() >= 0 && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd_.get(), backlog) == 0 &&
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}
