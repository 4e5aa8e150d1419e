/*
 * Hands each libFuzzer input to registryRecordDecoding through runTarget and returns its result.
 */
#include "fuzz/registry_records_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::runTarget(fuzz::registryRecordDecoding, data, size);
}
