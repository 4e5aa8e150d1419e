// The stdio transport: reads lines from one descriptor and writes whole lines to another. It knows
// nothing of JSON or methods.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "common/result.h"

namespace mcp {

// A file descriptor and the name its errors carry ("read /dev/stdin: …").
struct Stream {
  int fd;
  std::string_view name;
};

constexpr Stream kStandardInput{0, "/dev/stdin"};
constexpr Stream kStandardOutput{1, "/dev/stdout"};

struct InputLine {
  std::string_view text;  // without its line feed; valid until the next read
  bool tooLong = false;   // the line was longer than the limit; its bytes were dropped
};

// Reads line after line. A line longer than `maxLine` bytes is dropped as it streams past and
// reported as too long, so one line never holds more memory than about twice the limit.
// Thread contract: next() from one thread only; wake() from any thread.
class LineReader {
 public:
  explicit LineReader(Stream input, std::size_t maxLine = limits::kMaxInputLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; nothing at end of input (an unterminated rest is dropped) or once woken.
  Result<std::optional<InputLine>> next();
  // Makes a waiting or later next() return nothing at once.
  void wake();

 private:
  bool waitForInput();  // false once woken
  bool grow();          // false when the buffer cannot grow

  Stream input_;
  std::size_t maxLine_;
  int wakeFd_ = -1;
  std::unique_ptr<char[]> buffer_;  // not zero-filled: only [start_, size_) is ever read
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // first byte of the unread rest
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the unread rest
  bool discarding_ = false;  // inside a line that is too long
};

// Writes each line with its line feed as one write. Thread contract: writeLine() from any thread;
// lines never interleave.
class LineWriter {
 public:
  explicit LineWriter(Stream output) : output_(output) {}

  // Appends the line feed to `line` itself, so a long reply is not copied again.
  Status writeLine(std::string& line);

 private:
  Stream output_;
  std::mutex mutex_;
};

}  // namespace mcp
