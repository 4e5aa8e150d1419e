// Every limit the server enforces, in one place, each with the reason for its size.
#pragma once

#include <chrono>
#include <cstddef>

namespace limits {

// Requests handled at once by one stdio session; a seventeenth waits and input is not read meanwhile,
// so memory stays bounded however fast a client writes.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// Idle transfer handles the registry client keeps, each with its own kept-alive connections: one
// for every request that may be in flight, so that parallel calls all find a warm connection
// instead of paying a new TCP and TLS handshake.
inline constexpr std::size_t kMaxIdleRegistryHandles = kMaxRequestsInFlight;

// One registry answer, counted after decompression: the largest real answers are a few MB.
inline constexpr std::size_t kMaxRegistryAnswerBytes = std::size_t{64} << 20;

// Pages one paginated registry listing may take; real listings end after a few dozen.
inline constexpr int kMaxRegistryPages = 1000;

// One tool call or resource read, all its registry requests together: twice one request's limit.
inline constexpr std::chrono::seconds kCallDeadline{120};

// One input line: far above any real request, low enough that a hostile line cannot exhaust memory.
inline constexpr std::size_t kMaxInputLineBytes = std::size_t{64} << 20;

}  // namespace limits
