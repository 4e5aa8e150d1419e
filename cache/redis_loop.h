// The Redis connections of one event loop: hiredis's asynchronous client driven by the loop (the
// socket it asks to watch), one connection per Redis server. It is a service of the loop's
// io_context, so that it lives and ends with the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_setting.h"
#include "common/async.h"
#include "common/call.h"
#include "common/result.h"

namespace cache {

// Thread contract: only on the thread that runs its io_context.
class RedisLoop : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit RedisLoop(boost::asio::io_context& context);
  ~RedisLoop() override;
  RedisLoop(const RedisLoop&) = delete;
  RedisLoop& operator=(const RedisLoop&) = delete;

  // Sends one command (its words, binary-safe) to `server`, connecting first when there is no
  // connection, and answers the reply's text (nullopt for nil or a number). Fails when the reply
  // is an error, when there is no answer within limits::kRedisCommandLimit, or when the
  // connection fails; after such a failure (not an error reply) the connection is closed and no
  // new one is tried for limits::kRedisRetryDelay, failing at once meanwhile.
  Async<Result<std::optional<std::string>>> command(const RedisAddress& server,
                                                    const std::vector<std::string_view>& words);

 private:
  struct Socket;
  struct Connection {
    std::shared_ptr<Socket> socket;  // null, or one whose context hiredis freed, when not connected
    calls::Clock::time_point retryAt{};
  };

  void shutdown() override;
  Result<Socket*> connected(const RedisAddress& server, Connection& connection);
  void close(Connection& connection);

  boost::asio::io_context& context_;
  std::map<std::string, Connection> connections_;  // by RedisAddress::text()
};

}  // namespace cache
