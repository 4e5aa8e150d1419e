#include "httpclient/transfer_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <chrono>

#include "common/limits.h"
#include "httpclient/checked_options.h"

namespace http {

// A socket libcurl asked to watch, and the waits under way on it. Its descriptor never closes the
// socket: libcurl does, after telling onSocket to forget it.
struct TransferLoop::Socket {
  explicit Socket(boost::asio::io_context& context) : descriptor(context) {}
  boost::asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool reading = false;
  bool writing = false;
  bool forgotten = false;
};

TransferLoop::TransferLoop(boost::asio::io_context& context)
    : boost::asio::execution_context::service(context), context_(context), timer_(context) {
  Result<const CurlLibrary*> loaded = loadCurlLibrary();
  if (!loaded) {
    ready_ = std::move(loaded).error();
    return;
  }
  curl_ = *loaded;
  multi_ = curl_->multiInit();
  if (multi_ == nullptr) {
    ready_ = makeError("cannot create a multi handle");
    return;
  }
  const long maxConnections = static_cast<long>(limits::kMaxRegistryConnectionsPerHost);
  if (curl_->multiSetopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferLoop::onSocket) != CURLM_OK ||
      curl_->multiSetopt(multi_, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
      curl_->multiSetopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferLoop::onTimer) != CURLM_OK ||
      curl_->multiSetopt(multi_, CURLMOPT_TIMERDATA, this) != CURLM_OK ||
      curl_->multiSetopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnections) != CURLM_OK ||
      curl_->multiSetopt(multi_, CURLMOPT_MAXCONNECTS, maxConnections) != CURLM_OK) {
    ready_ = makeError("libcurl refused a multi handle option");
    return;
  }
  // The multi handle keeps connections and DNS answers for its transfers; TLS sessions are kept
  // in a share. No locks: one thread uses them. Without the share, handshakes are only slower.
  share_ = curl_->shareInit();
  if (share_ != nullptr &&
      curl_->shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_->shareCleanup(share_);
    share_ = nullptr;
  }
}

TransferLoop::~TransferLoop() {
  if (curl_ == nullptr) return;
  if (multi_ != nullptr) curl_->multiCleanup(multi_);
  if (share_ != nullptr) curl_->shareCleanup(share_);
}

// Runs before the loop's pending work is destroyed (coroutine frames included, which give their
// handles back then): the multi handle lets go of every transfer and socket.
void TransferLoop::shutdown() {
  shutDown_ = true;
  for (Transfer* transfer : std::vector<Transfer*>(running_)) finish(*transfer, CURLE_ABORTED_BY_CALLBACK);
  for (auto& [fd, socket] : sockets_) {
    socket->forgotten = true;
    (void)socket->descriptor.release();
  }
  sockets_.clear();
  timer_.cancel();
  for (CURL* handle : idle_) curl_->easyCleanup(handle);
  idle_.clear();
}

Result<CURL*> TransferLoop::take() {
  if (!idle_.empty()) {
    CURL* handle = idle_.back();
    idle_.pop_back();
    return handle;
  }
  CURL* handle = curl_->easyInit();
  if (handle == nullptr) return makeError("cannot create a transfer handle");
  // Kept from one transfer to the next.
  CheckedOptions checked(*curl_, handle);
  if (share_ != nullptr) checked.set(CURLOPT_SHARE, share_);
  checked.set(CURLOPT_PATH_AS_IS, 1L);  // as parsed before the request
  checked.set(CURLOPT_PROTOCOLS_STR, "http,https");
  checked.set(CURLOPT_FOLLOWLOCATION, 1L);
  checked.set(CURLOPT_MAXREDIRS, limits::kMaxRegistryRedirects);
  checked.set(CURLOPT_ACCEPT_ENCODING, "");
  checked.set(CURLOPT_NOSIGNAL, 1L);
  checked.set(CURLOPT_HEADERFUNCTION, &onHeader);
  checked.set(CURLOPT_WRITEFUNCTION, &onBody);
  if (Status configured = checked.outcome(); !configured) {
    curl_->easyCleanup(handle);
    return std::move(configured).error();
  }
  return handle;
}

void TransferLoop::give(CURL* handle, bool reusable) {
  if (!reusable || shutDown_ || idle_.size() >= limits::kMaxRegistryConnectionsPerHost) {
    curl_->easyCleanup(handle);
    return;
  }
  // Forgets what pointed into the finished request.
  for (CURLoption option :
       {CURLOPT_CURLU, CURLOPT_ERRORBUFFER, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_PRIVATE}) {
    (void)curl_->easySetopt(handle, option, nullptr);
  }
  idle_.push_back(handle);
}

Async<Status> TransferLoop::perform(std::shared_ptr<Transfer> transfer) {
  if (shutDown_) co_return makeError("the event loop has stopped");
  if (curl_->easySetopt(transfer->handle, CURLOPT_PRIVATE, transfer.get()) != CURLE_OK)
    co_return makeError("libcurl refused option CURLOPT_PRIVATE");
  if (CURLMcode rc = curl_->multiAddHandle(multi_, transfer->handle); rc != CURLM_OK)
    co_return makeError(fmt::format("cannot start the transfer: {}", curl_->multiStrerror(rc)));
  transfer->running = true;
  running_.push_back(transfer.get());
  boost::system::error_code woken;
  while (!transfer->finished) {
    co_await transfer->ended.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  }
  co_return Status{};
}

void TransferLoop::abort(Transfer& transfer, Stop why) {
  if (!transfer.running) return;
  transfer.stopped = why;
  finish(transfer, CURLE_ABORTED_BY_CALLBACK);
}

// Taking a transfer out of the multi handle before its end closes its connection.
void TransferLoop::finish(Transfer& transfer, CURLcode result) {
  (void)curl_->multiRemoveHandle(multi_, transfer.handle);
  std::erase(running_, &transfer);
  transfer.running = false;
  transfer.finished = true;
  transfer.result = result;
  transfer.ended.cancel();
}

// Hands libcurl what happened (a socket's readiness, or its timer) and finishes what it ended.
void TransferLoop::act(curl_socket_t fd, int events) {
  int stillRunning = 0;
  (void)curl_->multiSocketAction(multi_, fd, events, &stillRunning);
  int queued = 0;
  while (CURLMsg* message = curl_->multiInfoRead(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* user = nullptr;
    (void)curl_->easyGetinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
    finish(*reinterpret_cast<Transfer*>(user), message->data.result);
  }
}

int TransferLoop::onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& loop = *static_cast<TransferLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = loop.sockets_.find(fd);
    if (it == loop.sockets_.end()) return 0;
    it->second->forgotten = true;
    (void)it->second->descriptor.release();  // ends its waits
    loop.sockets_.erase(it);
    return 0;
  }
  if (loop.shutDown_) return 0;
  std::shared_ptr<Socket>& socket = loop.sockets_[fd];
  if (!socket) {
    socket = std::make_shared<Socket>(loop.context_);
    boost::system::error_code failed;
    // A socket the loop cannot watch leaves its transfer to end at its time limit.
    if (socket->descriptor.assign(fd, failed); failed) {
      loop.sockets_.erase(fd);
      return 0;
    }
  }
  socket->wanted = what;
  loop.watch(fd, socket);
  return 0;
}

void TransferLoop::watch(curl_socket_t fd, const std::shared_ptr<Socket>& socket) {
  using Descriptor = boost::asio::posix::stream_descriptor;
  if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(Descriptor::wait_read,
                                  [this, fd, socket](boost::system::error_code failed) {
                                    socket->reading = false;
                                    onReady(fd, socket, failed ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                  });
  }
  if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->writing) {
    socket->writing = true;
    socket->descriptor.async_wait(Descriptor::wait_write,
                                  [this, fd, socket](boost::system::error_code failed) {
                                    socket->writing = false;
                                    onReady(fd, socket, failed ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                  });
  }
}

void TransferLoop::onReady(curl_socket_t fd, const std::shared_ptr<Socket>& socket, int event) {
  if (socket->forgotten || shutDown_) return;  // its waits were ended
  const int asked = event == CURL_CSELECT_IN ? CURL_POLL_IN : event == CURL_CSELECT_OUT ? CURL_POLL_OUT : 0;
  if (asked != 0 && (socket->wanted & asked) == 0) return;  // no longer wanted
  act(fd, event);
  if (!socket->forgotten) watch(fd, socket);
}

int TransferLoop::onTimer(CURLM*, long timeoutMs, void* user) {
  auto& loop = *static_cast<TransferLoop*>(user);
  // A timer set or cancelled costs the loop a system call each time (its timerfd), and libcurl
  // moves its timeout several times per transfer: only an armed timer is cancelled.
  if (loop.timerArmed_) {
    loop.timer_.cancel();
    loop.timerArmed_ = false;
  }
  if (timeoutMs < 0 || loop.shutDown_) return 0;
  // libcurl must not be re-entered from its own callback: even "now" goes through the loop, as
  // ready work rather than a timer.
  if (timeoutMs == 0) {
    boost::asio::post(loop.context_, [&loop] {
      if (!loop.shutDown_) loop.act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  loop.timerArmed_ = true;
  loop.timer_.expires_after(std::chrono::milliseconds(timeoutMs));
  loop.timer_.async_wait([&loop](boost::system::error_code cancelled) {
    if (cancelled) return;
    loop.timerArmed_ = false;
    loop.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace http
