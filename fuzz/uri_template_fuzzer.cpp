/*
 * Passes each libFuzzer input to uriTemplateMatching through runTarget and returns its result.
 */
#include "fuzz/uri_template_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runTarget(fuzz::uriTemplateMatching, data, size);
}
