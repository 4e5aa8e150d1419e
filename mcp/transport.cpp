#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace mcp {

namespace {

constexpr std::size_t kReadChunk = 65536;

// Waits until a non-blocking output can take more; false when poll itself fails.
bool waitWritable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// An eventfd above the standard descriptors, so that a closed standard stream keeps failing as closed.
static int makeWakeFd() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0 && fd <= 2) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
  }
  return fd;
}

LineReader::LineReader(Stream input, std::size_t maxLine)
    : input_(input), maxLine_(maxLine), wakeFd_(makeWakeFd()) {}

LineReader::~LineReader() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void LineReader::wake() {
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool LineReader::waitForInput() {
  pollfd entries[2] = {{input_.fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (true) {
    int ready = poll(entries, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // A descriptor poll cannot wait on is left to read(), which reports its error.
    if (ready < 0) return true;
    return (entries[1].revents & POLLIN) == 0;
  }
}

bool LineReader::grow() {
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

Result<std::optional<InputLine>> LineReader::next() {
  while (true) {
    if (const void* found =
            scanned_ < size_ ? std::memchr(buffer_.get() + scanned_, '\n', size_ - scanned_) : nullptr) {
      std::size_t newline = static_cast<const char*>(found) - buffer_.get();
      InputLine line{std::string_view(buffer_.get() + start_, newline - start_), discarding_};
      if (discarding_) line.text = {};
      discarding_ = false;
      start_ = newline + 1;
      scanned_ = start_;
      if (!line.tooLong && line.text.size() > maxLine_) line = InputLine{{}, true};
      return std::optional<InputLine>(line);
    }
    scanned_ = size_;
    if (size_ - start_ > maxLine_) {
      // Too long already: keep nothing of it and look for its end.
      discarding_ = true;
      start_ = scanned_ = size_ = 0;
    }
    if (start_ > 0 && start_ == size_) start_ = scanned_ = size_ = 0;
    if (capacity_ - size_ < kReadChunk && (start_ == 0 || size_ - start_ > capacity_ / 2)) {
      if (!grow()) return makeError("out of memory reading input");
    } else if (capacity_ - size_ < kReadChunk) {
      std::memmove(buffer_.get(), buffer_.get() + start_, size_ - start_);
      size_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (!waitForInput()) return std::optional<InputLine>();
    ssize_t n = read(input_.fd, buffer_.get() + size_, capacity_ - size_);
    if (n > 0) {
      size_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::optional<InputLine>();
    int readError = errno;
    if (readError == EINTR || readError == EAGAIN || readError == EWOULDBLOCK) continue;
    return pathError("read", input_.name, readError);
  }
}

Status LineWriter::writeLine(std::string& line) {
  // The line feed goes out in the same call from a buffer of its own: appending it to a reply of
  // many MB would copy that reply once more.
  static const char kLineFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kLineFeed), 1}};
  iovec* next = parts;
  int left = 2;
  std::lock_guard lock(mutex_);
  while (left > 0) {
    ssize_t n = writev(output_.fd, next, left);
    if (n >= 0) {
      auto done = static_cast<std::size_t>(n);
      for (; left > 0 && done >= next->iov_len; --left, ++next) done -= next->iov_len;
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
      continue;
    }
    int writeError = errno;
    if (writeError == EINTR) continue;
    if ((writeError == EAGAIN || writeError == EWOULDBLOCK) && waitWritable(output_.fd)) continue;
    return pathError("write", output_.name, writeError);
  }
  return {};
}

}  // namespace mcp
