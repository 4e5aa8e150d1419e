// The texts that name a response's status, as errors and Response::status show them.
#pragma once

#include <string>
#include <string_view>

namespace http {

// "404 Not Found": the code and `reason`, or the standard phrase when `reason` is empty, or the
// code alone when there is none.
std::string statusText(int code, std::string_view reason);

}  // namespace http
