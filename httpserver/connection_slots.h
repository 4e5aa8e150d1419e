// Which connections the HTTP server keeps open: a bound on all of them and on those from one client
// address, and room kept for the clients already let in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/limits.h"

namespace httpserver {

struct SlotLimits {
  std::size_t connections = limits::kMaxHttpConnections;
  std::size_t perAddress = limits::kMaxHttpConnectionsPerAddress;
  // Never taken by connections that have not yet had a request pass screening.
  std::size_t keptForScreened = limits::kHttpConnectionsKeptForScreened;
};

// Connections that have not yet had a request pass screening (unauthenticated, or still sending
// their first request) share what `keptForScreened` leaves. When a new connection finds no room, it
// takes the slot of the oldest such connection, which is closed: a flood of idle or slow clients
// then only pushes out its own older connections, while one let in keeps its slot. Only when every
// slot is held by a connection let in is a new one refused.
// Thread contract: every method may be called from any thread (one mutex guards the books); the
// close function of a connection whose slot is taken is called by admit()'s caller, outside it.
class ConnectionSlots {
 public:
  using Ticket = std::uint64_t;  // 0 is never issued
  enum class Refusal { None, Full, AddressFull };
  struct Admission {
    Refusal refusal = Refusal::None;
    Ticket ticket = 0;
    std::function<void()> closeDisplaced;  // when set: closes the connection whose slot this one took
  };

  explicit ConnectionSlots(SlotLimits limits);

  // A slot for a new connection from `address`; `close` closes it should a newer one need its slot.
  Admission admit(const std::string& address, std::function<void()> close);
  // A request of the connection passed screening: its slot is no longer taken for a newer one.
  void markScreened(Ticket ticket);
  // The connection ended (nothing happens for a ticket whose slot was taken, or for 0).
  void release(Ticket ticket);

 private:
  struct Slot {
    std::string address;
    std::function<void()> close;  // emptied once the connection is screened
  };
  void forget(std::map<Ticket, Slot>::iterator slot);  // under mutex_

  const SlotLimits limits_;
  std::mutex mutex_;
  std::map<Ticket, Slot> slots_;
  std::set<Ticket> unscreened_;  // oldest first
  std::map<std::string, std::size_t> perAddress_;
  Ticket lastTicket_ = 0;
};

}  // namespace httpserver
