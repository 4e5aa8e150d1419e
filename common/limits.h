// Every limit the server enforces, in one place, each with the reason for its size.
#pragma once

#include <chrono>
#include <cstddef>

namespace limits {

// Requests handled at once by one stdio session; a seventeenth waits and input is not read meanwhile,
// so memory stays bounded however fast a client writes.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// One registry answer, counted after decompression: the largest real answers are a few MB.
inline constexpr std::size_t kMaxRegistryAnswerBytes = std::size_t{64} << 20;

// Pages one paginated registry listing may take; real listings end after a few dozen.
inline constexpr int kMaxRegistryPages = 1000;

// One tool call or resource read, all its registry requests together: twice one request's limit.
inline constexpr std::chrono::seconds kCallDeadline{120};

// Overview documents of one provider version fetched at once; real versions have one to a few.
inline constexpr std::size_t kMaxOverviewFetches = 8;

// One input line: far above any real request, low enough that a hostile line cannot exhaust memory.
inline constexpr std::size_t kMaxInputLineBytes = std::size_t{64} << 20;

// Log entries waiting for a pipe or terminal that is slow to take them: a thousand ordinary entries,
// while an output nobody reads costs no more memory than this.
inline constexpr std::size_t kMaxQueuedLogBytes = std::size_t{256} << 10;

// How long waiting log entries get to reach their output when the process ends or stops: ample for a
// reader that keeps up, and a stop still ends well within a second when nobody reads.
inline constexpr std::chrono::milliseconds kLogDrainTime{250};

}  // namespace limits
