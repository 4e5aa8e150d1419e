// The registry transfers of one event loop: a libcurl multi handle driven by the loop (the sockets
// and the timer libcurl asks to watch), with its own connection cache, DNS cache, TLS sessions and
// pool of easy handles. It is a service of the loop's io_context, so that it lives and ends with
// the loop; http::Client finds it from the coroutine that sends.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <vector>

#include "common/async.h"
#include "common/result.h"
#include "httpclient/curl_library.h"
#include "httpclient/transfer.h"

namespace http {

// Thread contract: only on the thread that runs its io_context.
class TransferLoop : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit TransferLoop(boost::asio::io_context& context);
  ~TransferLoop() override;
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Whether libcurl was loaded and the multi handle made; the reason when not.
  const Status& ready() const { return ready_; }
  const CurlLibrary& curl() const { return *curl_; }

  // An easy handle set up with the options every registry transfer shares, kept ones first.
  Result<CURL*> take();
  // Takes back a handle from take() for the next transfer, or frees it when it must not be reused
  // (`reusable` false) or enough are kept.
  void give(CURL* handle, bool reusable);

  // Runs `transfer`, its handle's request options set, to its end; then transfer->result holds
  // libcurl's code. Fails only when the transfer cannot be started.
  Async<Status> perform(std::shared_ptr<Transfer> transfer);

  // Ends a transfer under way at once and closes its connection; it finishes as stopped for `why`.
  // Does nothing to a transfer that is not running.
  void abort(Transfer& transfer, Stop why);

 private:
  struct Socket;

  void shutdown() override;
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketData);
  static int onTimer(CURLM* multi, long timeoutMs, void* user);
  void watch(curl_socket_t fd, const std::shared_ptr<Socket>& socket);
  void onReady(curl_socket_t fd, const std::shared_ptr<Socket>& socket, int event);
  void act(curl_socket_t fd, int events);
  void finish(Transfer& transfer, CURLcode result);

  boost::asio::io_context& context_;
  Status ready_;
  const CurlLibrary* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  boost::asio::steady_timer timer_;
  bool timerArmed_ = false;                                   // a wait on timer_ is pending
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;  // those libcurl asked to watch
  std::vector<Transfer*> running_;
  std::vector<CURL*> idle_;
  bool shutDown_ = false;
};

}  // namespace http
