// The answer a request gets from the fake's routes.
#pragma once

#include <httplib.h>

#include "routes.h"
#include "stop_flag.h"

namespace fakeregistry {

// Answers `req` as its route says (404 when none): delayed, hung until `stop`, reset, written by
// hand, made while sent, or plain. Runs on the server's worker threads.
void answer(const Routes& routes, StopFlag& stop, const httplib::Request& req, httplib::Response& res);

}  // namespace fakeregistry
