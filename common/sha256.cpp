/*
 * Hashes in one call and returns the digest as raw bytes, not hex.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace hashing {

std::optional<std::string> sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  // The explicit length keeps zero bytes and drops the buffer's unused tail.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace hashing
