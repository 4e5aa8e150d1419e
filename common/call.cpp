/*
 * Stops a call once: the first reason is stored before callbacks run.
 */
#include "common/call.h"

namespace calls {

void Call::stop(StopReason reason) {
  StopReason none = StopReason::None;
  if (!reason_.compare_exchange_strong(none, reason, std::memory_order_acq_rel)) return;
  source_.request_stop();
}

}  // namespace calls
