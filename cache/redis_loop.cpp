#include "cache/redis_loop.h"

#include <fmt/format.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/limits.h"

namespace cache {

namespace {

using Reply = Result<std::optional<std::string>>;

// One command's reply, filled in by Socket::onReply, and the wake-up of its waiter.
// Thread contract: one event loop.
struct Pending {
  explicit Pending(const boost::asio::any_io_executor& executor) : done(executor) {}
  std::optional<Reply> reply;
  boost::asio::steady_timer done;
};

}  // namespace

// One hiredis connection and the waits under way on its socket (hiredis's event hooks). The
// descriptor never closes the socket: hiredis does, after its cleanup hook let go of it.
// Thread contract: only on the thread that runs its loop.
struct RedisLoop::Socket : std::enable_shared_from_this<Socket> {
  explicit Socket(boost::asio::io_context& context) : descriptor(context) {}

  boost::asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context = nullptr;  // null once hiredis freed it
  bool wantRead = false;
  bool wantWrite = false;
  bool reading = false;
  bool writing = false;
  bool closing = false;  // the loop is ending: replies find nobody waiting
  int unanswered = 0;    // commands sent whose reply has not come

  // An idle connection is not read: a wait on it would keep the loop running when nothing else
  // does (the stdio server ends when its loop runs out of work). A connection Redis closed while
  // idle is found out by the next command.
  void watch() {
    using Descriptor = boost::asio::posix::stream_descriptor;
    if (wantRead && !reading && unanswered > 0) {
      reading = true;
      descriptor.async_wait(Descriptor::wait_read,
                            [self = shared_from_this()](boost::system::error_code failed) {
                              self->reading = false;
                              if (failed == boost::asio::error::operation_aborted)
                                return;  // idle again, or let go
                              if (self->context != nullptr && self->wantRead)
                                redisAsyncHandleRead(self->context);
                              if (self->context != nullptr) self->watch();
                            });
    }
    if (wantWrite && !writing) {
      writing = true;
      descriptor.async_wait(Descriptor::wait_write, [self = shared_from_this()](boost::system::error_code) {
        self->writing = false;
        if (self->context != nullptr && self->wantWrite) redisAsyncHandleWrite(self->context);
        if (self->context != nullptr) self->watch();
      });
    }
  }

  // hiredis's event hooks; `data` is the Socket.
  static void addRead(void* data) {
    auto* socket = static_cast<Socket*>(data);
    socket->wantRead = true;
    socket->watch();
  }
  static void delRead(void* data) { static_cast<Socket*>(data)->wantRead = false; }
  static void addWrite(void* data) {
    auto* socket = static_cast<Socket*>(data);
    socket->wantWrite = true;
    socket->watch();
  }
  static void delWrite(void* data) { static_cast<Socket*>(data)->wantWrite = false; }
  // hiredis's reply callback; the context's user pointer is the Socket, `privdata` a heap
  // std::shared_ptr<Pending> or null for a reply nobody waits for. Called once per command: with
  // the reply, or with null when the connection ends.
  static void onReply(redisAsyncContext* context, void* replyData, void* privdata) {
    std::unique_ptr<std::shared_ptr<Pending>> holder(static_cast<std::shared_ptr<Pending>*>(privdata));
    auto* socket = static_cast<Socket*>(context->data);
    // hiredis asks to read on before it hands out the replies: the last one ends that wait.
    if (--socket->unanswered == 0 && socket->reading) socket->descriptor.cancel();
    if (!holder || socket->closing) return;
    Pending& pending = **holder;
    auto* reply = static_cast<redisReply*>(replyData);
    if (reply == nullptr) {
      const bool said = context->errstr != nullptr && *context->errstr != '\0';
      pending.reply =
          Reply(makeError(said ? std::string(context->errstr) : std::string("connection closed")));
    } else if (reply->type == REDIS_REPLY_ERROR) {
      pending.reply = Reply(makeError(std::string(reply->str, reply->len)));
    } else if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) {
      pending.reply = Reply(std::optional<std::string>(std::string(reply->str, reply->len)));
    } else {
      pending.reply = Reply(std::optional<std::string>());
    }
    pending.done.cancel();
  }

  static void cleanup(void* data) {
    auto* socket = static_cast<Socket*>(data);
    socket->context = nullptr;
    socket->wantRead = socket->wantWrite = false;
    (void)socket->descriptor.release();  // ends its waits
  }
};

RedisLoop::RedisLoop(boost::asio::io_context& context)
    : boost::asio::execution_context::service(context), context_(context) {}

RedisLoop::~RedisLoop() = default;

// Runs before the loop's pending work is destroyed: every connection is freed, its replies
// finding nobody waiting.
void RedisLoop::shutdown() {
  for (auto& [name, connection] : connections_) {
    if (connection.socket && connection.socket->context != nullptr) {
      connection.socket->closing = true;
      redisAsyncFree(connection.socket->context);
    }
  }
  connections_.clear();
}

void RedisLoop::close(Connection& connection) {
  if (connection.socket && connection.socket->context != nullptr) redisAsyncFree(connection.socket->context);
  connection.socket.reset();
  connection.retryAt = calls::Clock::now() + limits::kRedisRetryDelay;
}

Result<RedisLoop::Socket*> RedisLoop::connected(const RedisAddress& server, Connection& connection) {
  if (connection.socket && connection.socket->context != nullptr) return connection.socket.get();
  if (calls::Clock::now() < connection.retryAt) return makeError("not connected; trying again later");
  connection.retryAt = calls::Clock::now() + limits::kRedisRetryDelay;  // until this attempt succeeds
  redisAsyncContext* context = redisAsyncConnect(server.host.c_str(), server.port);
  if (context == nullptr) return makeError("cannot connect: out of memory");
  if (context->err != 0) {
    Error failed = makeError(fmt::format("cannot connect: {}", context->errstr));
    redisAsyncFree(context);
    return failed;
  }
  auto socket = std::make_shared<Socket>(context_);
  boost::system::error_code failed;
  if (socket->descriptor.assign(context->c.fd, failed); failed) {
    redisAsyncFree(context);
    return makeError(fmt::format("cannot watch the connection: {}", failed.message()));
  }
  socket->context = context;
  context->data = socket.get();
  context->ev.data = socket.get();
  context->ev.addRead = &Socket::addRead;
  context->ev.delRead = &Socket::delRead;
  context->ev.addWrite = &Socket::addWrite;
  context->ev.delWrite = &Socket::delWrite;
  context->ev.cleanup = &Socket::cleanup;
  if (server.database != 0) {
    if (redisAsyncCommand(context, &Socket::onReply, nullptr, "SELECT %d", server.database) != REDIS_OK) {
      redisAsyncFree(context);
      return makeError("cannot select the database");
    }
    ++socket->unanswered;
  }
  connection.socket = std::move(socket);
  connection.retryAt = {};
  return connection.socket.get();
}

Async<Result<std::optional<std::string>>> RedisLoop::command(const RedisAddress& server,
                                                             const std::vector<std::string_view>& words) {
  Connection& connection = connections_[server.text()];
  Result<Socket*> socket = connected(server, connection);
  if (!socket) co_return std::move(socket).error();
  std::shared_ptr<Socket> kept = (*socket)->shared_from_this();

  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (std::string_view word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor);
  auto* holder = new std::shared_ptr<Pending>(pending);
  if (redisAsyncCommandArgv(kept->context, &Socket::onReply, holder, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    delete holder;
    close(connection);
    co_return makeError("cannot send the command");
  }
  ++kept->unanswered;
  kept->watch();
  pending->done.expires_after(limits::kRedisCommandLimit);
  boost::system::error_code woken;
  co_await pending->done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, woken));
  if (!pending->reply) {
    // Freeing the connection answers the command (with nothing); the connection is not reused.
    if (connection.socket == kept) close(connection);
    co_return makeError(fmt::format("no answer within {} ms", limits::kRedisCommandLimit.count()));
  }
  Reply reply = std::move(*pending->reply);
  // An error reply is Redis's answer; anything else that failed ended the connection.
  if (!reply && kept->context == nullptr && connection.socket == kept) close(connection);
  co_return reply;
}

}  // namespace cache
