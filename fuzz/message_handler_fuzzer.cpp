/*
 * Feeds each libFuzzer input to messageHandling; a broken property aborts the process.
 */
#include "fuzz/message_handler_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runTarget(fuzz::messageHandling, data, size);
}
