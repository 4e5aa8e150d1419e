/*
 * Moves lines ended by a line feed between descriptors and an event loop, using coroutines. On the
 * way in, next() searches a growing buffer for a line feed, hands out a view into that buffer and
 * reads more when it finds none. On the way out, write() queues a line and starts drain() unless
 * it is already running; drain() sends the front line piece by piece and reports through the
 * callbacks. Once failure_ is set, write() drops its line and drain() stops. drained() sleeps on
 * the timer that drain() cancels as it ends.
 */
#include "mcp/transport.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace mcp {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 65536;

}  // namespace

// The flags are read before asio gets the descriptor, since asio may switch it to non-blocking;
// the destructor puts them back.
LoopDescriptor::LoopDescriptor(asio::io_context& loop, Stream stream)
    : stream_(stream), flags_(fcntl(stream.fd, F_GETFL)), descriptor_(loop) {
  boost::system::error_code ignored;
  // A descriptor the loop cannot watch (a regular file, a closed one) is read and written as it
  // is: a file never blocks, and a closed descriptor fails its first operation.
  descriptor_.assign(stream.fd, ignored);
}

LoopDescriptor::~LoopDescriptor() {
  // release() gives the descriptor up unclosed; otherwise the destructor of descriptor_ would
  // close it.
  if (descriptor_.is_open()) (void)descriptor_.release();
  if (flags_ >= 0) (void)fcntl(stream_.fd, F_SETFL, flags_);
}

LineReader::LineReader(asio::io_context& loop, Stream input, std::size_t maxLine)
    : input_(loop, input), maxLine_(maxLine) {}

void LineReader::close() {
  // Set before the cancel, so that the resumed next() sees it; lines still buffered are no longer
  // handed out.
  closed_ = true;
  boost::system::error_code ignored;
  input_.get().cancel(ignored);
}

bool LineReader::grow() {
  // Capacity goes 0, 131072, 262144 and so on. Only the unread rest is copied, to the front, so
  // the offsets below drop by start_.
  std::size_t wanted = std::max(capacity_ * 2, kReadChunk * 2);
  auto bigger = std::unique_ptr<char[]>(new (std::nothrow) char[wanted]);
  if (!bigger) return false;
  if (size_ > start_) std::memcpy(bigger.get(), buffer_.get() + start_, size_ - start_);
  buffer_ = std::move(bigger);
  capacity_ = wanted;
  size_ -= start_;
  scanned_ -= start_;
  start_ = 0;
  return true;
}

Async<Result<std::optional<InputLine>>> LineReader::next() {
  while (true) {
    if (closed_) co_return std::optional<InputLine>();
    if (const void* found =
            scanned_ < size_ ? std::memchr(buffer_.get() + scanned_, '\n', size_ - scanned_) : nullptr) {
      std::size_t newline = static_cast<const char*>(found) - buffer_.get();
      InputLine line{std::string_view(buffer_.get() + start_, newline - start_), discarding_};
      if (discarding_) line.text = {};
      discarding_ = false;
      start_ = newline + 1;
      scanned_ = start_;
      // A line can arrive whole in the buffer and still exceed the limit: with maxLine_ 10, 10
      // bytes pass and 11 do not.
      if (!line.tooLong && line.text.size() > maxLine_) line = InputLine{{}, true};
      co_return std::optional<InputLine>(line);
    }
    scanned_ = size_;
    if (size_ - start_ > maxLine_) {
      // Too long already: keep nothing of it and look for its end.
      discarding_ = true;
      start_ = scanned_ = size_ = 0;
    }
    if (start_ > 0 && start_ == size_) start_ = scanned_ = size_ = 0;
    // Each read gets at least kReadChunk free bytes. With capacity 131072, start_ 100000 and size_
    // 110000, only 21072 are free, so the 10000 unread bytes move to the front; a rest over half
    // the capacity makes the buffer grow instead.
    if (capacity_ - size_ < kReadChunk && (start_ == 0 || size_ - start_ > capacity_ / 2)) {
      if (!grow()) co_return makeError("out of memory reading input");
    } else if (capacity_ - size_ < kReadChunk) {
      std::memmove(buffer_.get() + 0, buffer_.get() + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    boost::system::error_code error;
    std::size_t n =
        co_await input_.get().async_read_some(asio::buffer(buffer_.get() + size_, capacity_ - size_),
                                              asio::redirect_error(asio::use_awaitable, error));
    size_ += n;
    if (!error) continue;
    if (error == asio::error::eof || error == asio::error::operation_aborted || closed_) {
      co_return std::optional<InputLine>();
    }
    if (error == asio::error::interrupted || error == asio::error::would_block) continue;
    co_return pathError("read", input_.stream().name, error.value());
  }
}

LineWriter::LineWriter(asio::io_context& loop, Stream output)
    : output_(loop, output), idle_(loop, asio::steady_timer::time_point::max()) {}

void LineWriter::write(std::string line, Kind kind) {
  if (failure_) return;
  queue_.push_back({std::move(line), kind});
  if (draining_) return;
  draining_ = true;
  asio::co_spawn(output_.get().get_executor(), drain(), asio::detached);
}

Async<void> LineWriter::drain() {
  // The line feed goes out in the same write from a buffer of its own: appending it to a reply of
  // many MB would copy that reply once more. Written piece by piece, so that the bytes taken so
  // far tell a slow reader from one that takes nothing.
  static const char kLineFeed = '\n';
  while (!queue_.empty() && !failure_) {
    // The reference survives the waits below: push_back and erasing behind the front leave a
    // deque's first element in place.
    const Line& line = queue_.front();
    const std::size_t total = line.text.size() + 1;
    std::size_t done = 0;
    boost::system::error_code error;
    while (done < total && !error && !failure_) {
      std::array<asio::const_buffer, 2> parts{
          asio::buffer(line.text) + done,
          asio::buffer(&kLineFeed, 1) + (done - std::min(done, line.text.size()))};
      std::size_t n =
          co_await output_.get().async_write_some(parts, asio::redirect_error(asio::use_awaitable, error));
      done += n;
      written_->fetch_add(n);
      if (error == asio::error::interrupted || error == asio::error::would_block) error = {};
    }
    if (failure_) break;  // abandoned
    if (error) {
      Error failed = pathError("write", output_.stream().name, error.value());
      if (line.kind == Kind::Notification) {
        queue_.pop_front();
        if (onNotificationFailure) onNotificationFailure(failed);
        continue;
      }
      // Copied because clearing the queue destroys the line. failure_ is set before the callback,
      // so a write() from inside it is dropped.
      const Kind kind = line.kind;
      failure_ = std::move(failed);
      queue_.clear();
      if (onFailure) onFailure(*failure_, kind);
      break;
    }
    queue_.pop_front();
    if (onWritten) onWritten();
  }
  queue_.clear();
  draining_ = false;
  idle_.cancel();
}

void LineWriter::keepOnlyCurrentLine() {
  if (queue_.size() > 1) queue_.erase(queue_.begin() + 1, queue_.end());
}

void LineWriter::abandon() {
  // The queue is left to drain(), which still refers to its front line and clears it once the
  // cancelled write returns.
  if (!failure_) failure_ = makeError("output abandoned: its reader took nothing");
  boost::system::error_code ignored;
  output_.get().cancel(ignored);
}

Async<bool> LineWriter::drained(std::chrono::milliseconds grace) {
  while (!queue_.empty() && !failure_) {
    const std::uint64_t before = bytesWritten();
    // Cancelled when the queue runs empty; expiring, it asks whether the reader took anything.
    idle_.expires_after(grace);
    boost::system::error_code waited;
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    // An expired wait leaves `waited` clear. If the count rose from 4096 to 8192 during the grace,
    // another grace begins; if it stayed at 8192, the wait ends with false.
    if (!waited && bytesWritten() == before) break;
  }
  idle_.expires_at(asio::steady_timer::time_point::max());
  co_return queue_.empty() && !failure_;
}

}  // namespace mcp
