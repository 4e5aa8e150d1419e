/*
 * Books connections in and out under one mutex. admit() issues a rising ticket, by which
 * markScreened() and release() find the slot again. The slots, the set of unscreened tickets and
 * the counts per address must agree, so a slot is removed only through forget().
 */
#include "httpserver/connection_slots.h"

#include <algorithm>
#include <utility>

namespace httpserver {

ConnectionSlots::ConnectionSlots(SlotLimits limits) : limits_(limits) {}

ConnectionSlots::Admission ConnectionSlots::admit(const std::string& address, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  auto fromAddress = perAddress_.find(address);
  if (fromAddress != perAddress_.end() && fromAddress->second >= limits_.perAddress) {
    return {Refusal::AddressFull};
  }
  // At least one slot stays open to connections not yet screened, or nobody could ever get in.
  const std::size_t unscreenedShare =
      limits_.connections - std::min(limits_.keptForScreened, limits_.connections - 1);
  Admission admission;
  // With 10 connections and 3 kept, the unscreened share is 7: an eighth unscreened one displaces
  // the oldest even while slots are free.
  if (slots_.size() >= limits_.connections || unscreened_.size() >= unscreenedShare) {
    if (unscreened_.empty()) return {Refusal::Full};
    auto oldest = slots_.find(*unscreened_.begin());
    // Taken out before forget() erases the slot that owns it.
    admission.closeDisplaced = std::move(oldest->second.close);
    forget(oldest);
  }
  admission.ticket = ++lastTicket_;
  slots_.emplace(admission.ticket, Slot{address, std::move(close)});
  unscreened_.insert(admission.ticket);
  // Looked up afresh, since forget() may have erased the entry found above.
  ++perAddress_[address];
  return admission;
}

void ConnectionSlots::markScreened(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(ticket);
  if (slot == slots_.end()) return;
  slot->second.close = nullptr;
  unscreened_.erase(ticket);
}

void ConnectionSlots::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto slot = slots_.find(ticket);
  if (slot != slots_.end()) forget(slot);
}

void ConnectionSlots::forget(std::map<Ticket, Slot>::iterator slot) {
  auto fromAddress = perAddress_.find(slot->second.address);
  // Dropping an address at zero keeps the map to addresses with open connections.
  if (--fromAddress->second == 0) perAddress_.erase(fromAddress);
  unscreened_.erase(slot->first);
  slots_.erase(slot);
}

}  // namespace httpserver
