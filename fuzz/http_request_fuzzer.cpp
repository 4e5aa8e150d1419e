/*
 * Feeds each libFuzzer input to httpRequestReading; a broken property aborts the process.
 */
#include "fuzz/http_request_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runTarget(fuzz::httpRequestReading, data, size);
}
