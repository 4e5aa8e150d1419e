// What cpp-httplib does not offer, done on the connection's socket: answers written by hand,
// connections reset, the listen queue widened.
#pragma once

#include <httplib.h>

#include <string_view>

#include "routes.h"

namespace fakeregistry {

// The reason phrase cpp-httplib sends right for `status`, or "" when it must be written by hand.
std::string_view reasonFor(int status);

// The socket of the request's connection (cpp-httplib hides it), or -1.
int connectionSocket(const httplib::Request& req);

// Listens again on the bound socket of `port` with the system's largest queue.
bool widenListenBacklog(int port);

// Aborts the connection with a TCP reset.
void resetConnection(int fd);

// Writes the route's answer by hand, with its own reason phrase (or none) and, for `truncate`, a
// body shorter than its Content-Length; the connection is closed afterwards.
void writeHandMadeAnswer(const httplib::Request& req, int fd, const Route& route);

}  // namespace fakeregistry
