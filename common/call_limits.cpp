/*
 * Keeps a per-thread pointer to the innermost scope's copy of the limits, so scopes must end in
 * reverse order.
 */
#include "common/call_limits.h"

namespace calls {

namespace {

const CallLimits kUnlimited{};
thread_local const CallLimits* current = &kUnlimited;

}  // namespace

const CallLimits& currentCall() { return *current; }

CallScope::CallScope(CallLimits limits) : limits_(std::move(limits)), previous_(current) {
  current = &limits_;
}

CallScope::~CallScope() { current = previous_; }

}  // namespace calls
