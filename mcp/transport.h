// The stdio transport: reads lines from one descriptor and writes whole lines to another, on an
// event loop. It knows nothing of JSON or methods.
#pragma once

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.h"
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

// A descriptor used by the loop and given back as it was: never closed, and its blocking mode
// (shared with every process that holds the same open file) restored when this object goes.
class LoopDescriptor {
 public:
  LoopDescriptor(boost::asio::io_context& loop, Stream stream);
  ~LoopDescriptor();
  LoopDescriptor(const LoopDescriptor&) = delete;
  LoopDescriptor& operator=(const LoopDescriptor&) = delete;

  boost::asio::posix::stream_descriptor& get() { return descriptor_; }
  const Stream& stream() const { return stream_; }

 private:
  Stream stream_;
  int flags_ = -1;
  boost::asio::posix::stream_descriptor descriptor_;
};

struct InputLine {
  std::string_view text;  // without its line feed; valid until the next read
  bool tooLong = false;   // the line was longer than the limit; its bytes were dropped
};

// Reads line after line. A line longer than `maxLine` bytes is dropped as it streams past and
// reported as too long, so one line never holds more memory than about twice the limit.
// Thread contract: the loop's thread only.
class LineReader {
 public:
  LineReader(boost::asio::io_context& loop, Stream input, std::size_t maxLine = limits::kMaxInputLineBytes);

  // The next line; nothing at end of input (an unterminated rest is dropped) or once closed.
  Async<Result<std::optional<InputLine>>> next();
  // Makes a waiting or later next() return nothing.
  void close();

 private:
  bool grow();  // false when the buffer cannot grow

  LoopDescriptor input_;
  std::size_t maxLine_;
  bool closed_ = false;
  std::unique_ptr<char[]> buffer_;  // not zero-filled: only [start_, size_) is ever read
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t start_ = 0;    // first byte of the unread rest
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the unread rest
  bool discarding_ = false;  // inside a line that is too long
};

// Writes each line with its line feed, whole and in the order given, without ever blocking the
// loop. Thread contract: the loop's thread only; bytesWritten() from any thread.
class LineWriter {
 public:
  LineWriter(boost::asio::io_context& loop, Stream output);

  // What a line is, for what its failed write means: a failed reply ends the output (`onFailure`
  // hears of it once, and later lines are dropped); a failed notification is reported to
  // `onNotificationFailure` and the next line is tried.
  enum class Kind { Reply, ParseErrorReply, Notification };
  // Queues the line to go out after those queued before it.
  void write(std::string line, Kind kind = Kind::Reply);
  // The first failed write of a reply, if any.
  const std::optional<Error>& failure() const { return failure_; }
  std::function<void(const Error&, Kind kind)> onFailure;
  std::function<void(const Error&)> onNotificationFailure;
  // Called each time a line has gone out.
  std::function<void()> onWritten;

  bool idle() const { return queue_.empty(); }
  std::size_t queuedLines() const { return queue_.size(); }
  // Bytes written so far, to tell a reader that takes them from one that takes none.
  std::uint64_t bytesWritten() const { return written_->load(); }
  // Waits until every queued line is out (true), or a write failed or the reader took nothing
  // for `grace` (false).
  Async<bool> drained(std::chrono::milliseconds grace);
  // Drops the queued lines but the one being written, which goes out whole.
  void keepOnlyCurrentLine();
  // Gives up: the write under way is cancelled and nothing more is written.
  void abandon();

 private:
  Async<void> drain();

  LoopDescriptor output_;
  struct Line {
    std::string text;
    Kind kind;
  };
  std::deque<Line> queue_;
  bool draining_ = false;
  std::optional<Error> failure_;
  std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Cancelled each time the queue runs empty; it expires only while drained() waits on it, after
  // that call's grace.
  boost::asio::steady_timer idle_;
};

}  // namespace mcp
