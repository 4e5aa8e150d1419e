#include "common/call_limits.h"

namespace calls {

namespace {

const CallLimits kUnlimited{};
thread_local const CallLimits* current = &kUnlimited;

}  // namespace

const CallLimits& currentCall() { return *current; }

CallScope::CallScope(const CallLimits& limits) : previous_(current) { current = &limits; }

CallScope::~CallScope() { current = previous_; }

}  // namespace calls
