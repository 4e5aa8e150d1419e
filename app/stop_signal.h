// The stop-signal subscription of the stdio run: the first SIGINT or SIGTERM becomes a stop request.
#pragma once

#include <signal.h>

#include <stop_token>

class StopSignal {
 public:
  // Subscribes to SIGINT and SIGTERM; while subscribed they no longer end the process by themselves.
  StopSignal();
  // Gives the two signals their earlier handling back.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Blocks until a stop signal arrives (true; the token is then stopped) or wake() is called (false).
  bool waitForSignalOrWake();
  // Ends a waitForSignalOrWake from another thread; safe to call before it waits.
  void wake();

  // Keeps the two signals away from the calling thread and the threads it starts, so they reach
  // the thread that waits for them (a thread blocked elsewhere may not run the handler at once).
  static void keepAwayFromThisThread();

  std::stop_token token() const { return source_.get_token(); }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  std::stop_source source_;
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
};
