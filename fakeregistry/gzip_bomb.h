// A gzip body that expands to any number of zero bytes while only a few kilobytes are held: deflate
// turns each MiB of zeros into the same short block once the stream is fully flushed, so the body is
// that block over and over, framed by a header and a tail worked out once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fakeregistry {

class GzipBomb {
 public:
  // The gzip stream of `expandedBytes` zero bytes: about a thousandth of that size.
  explicit GzipBomb(uint64_t expandedBytes);

  uint64_t size() const { return size_; }  // compressed bytes

  // Appends bytes [offset, offset + count) of the compressed stream (count is cut at the end).
  void append(uint64_t offset, size_t count, std::string& out) const;

 private:
  std::string head_;   // gzip header and the first MiB's block
  std::string block_;  // each further MiB of zeros, ending at a full flush
  uint64_t repeats_ = 0;
  std::string tail_;  // the last partial MiB, the final block, CRC-32 and length
  uint64_t size_ = 0;
};

}  // namespace fakeregistry
