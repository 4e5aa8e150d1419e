// Every limit the server enforces, in one place, each with the reason for its size.
#pragma once

#include <chrono>
#include <cstddef>

namespace limits {

// Requests handled at once by one stdio session; a seventeenth waits and input is not read meanwhile,
// so memory stays bounded however fast a client writes.
inline constexpr std::size_t kMaxRequestsInFlight = 16;

// How long a worker that finished a call keeps looking for the next one before it sleeps: a client
// calling in a loop sends it within this, and is then served without the wake-up of a sleeping
// thread (tens of microseconds); an idle server spends this once per call, no more.
inline constexpr std::chrono::microseconds kWorkerLooksBeforeSleeping{100};

// Idle transfer handles the registry client keeps, each with its own kept-alive connections: one
// for every request that may be in flight, so that parallel calls all find a warm connection
// instead of paying a new TCP and TLS handshake.
inline constexpr std::size_t kMaxIdleRegistryHandles = kMaxRequestsInFlight;

// Blocks from this size on get pages of their own, given back when freed: the most glibc would
// choose itself, fixed so that what it chooses after one large call does not depend on that call.
inline constexpr std::size_t kOwnPagesFromBytes = std::size_t{32} << 20;

// A heap whose free top is larger than this gives it back to the system: a 20 MB document's
// blocks go back once its call is over, while the ~1 MB blocks of ordinary calls stay for reuse.
inline constexpr std::size_t kTrimHeapTopFromBytes = std::size_t{8} << 20;

// A reply from this size on gives the memory its call freed back to the system (malloc_trim takes
// about a millisecond; smaller calls leave too little free to be worth it).
inline constexpr std::size_t kReleaseFreeMemoryAfterBytes = std::size_t{1} << 20;

// One registry answer, counted after decompression: the largest real answers are a few MB.
inline constexpr std::size_t kMaxRegistryAnswerBytes = std::size_t{64} << 20;

// Pages one paginated registry listing may take; real listings end after a few dozen.
inline constexpr int kMaxRegistryPages = 1000;

// Time to connect to the registry (TCP and TLS): a reachable registry connects within a second or
// two, even far away; an unreachable one is reported instead of waited on.
inline constexpr std::chrono::seconds kRegistryConnectLimit{10};

// One registry request, connect to last byte: the largest real answers arrive well within it, and a
// registry that stops answering mid-way does not hold a call for longer.
inline constexpr std::chrono::seconds kRegistryRequestLimit{60};

// One tool call or resource read, all its registry requests together: twice one request's limit.
inline constexpr std::chrono::seconds kCallDeadline{120};
static_assert(kCallDeadline == 2 * kRegistryRequestLimit);

// Overview documents of one provider version fetched at once; real versions have one to a few.
inline constexpr std::size_t kMaxOverviewFetches = 8;

// One input line: far above any real request, low enough that a hostile line cannot exhaust memory.
inline constexpr std::size_t kMaxInputLineBytes = std::size_t{64} << 20;

// Log entries waiting for a pipe or terminal that is slow to take them: a thousand ordinary entries,
// while an output nobody reads costs no more memory than this.
inline constexpr std::size_t kMaxQueuedLogBytes = std::size_t{256} << 10;

// Log entries one request collects for its client (the 2026-07-28 revision's per-request log level):
// as many as a session's notification queue holds; a request logs a handful.
inline constexpr std::size_t kMaxCapturedLogEntries = 100;

// How long waiting log entries get to reach their output when the process ends or stops: ample for a
// reader that keeps up, and a stop still ends well within a second when nobody reads.
inline constexpr std::chrono::milliseconds kLogDrainTime{250};

// ---- Freshness hints (ttlMs) of the 2026-07-28 revision's cacheable results

// server/discover and the three lists: they never change while the process runs, so only a new
// release changes them; an hour lets a client or gateway cache them and still see an upgrade soon.
inline constexpr std::chrono::milliseconds kCatalogueFreshness{std::chrono::hours(1)};

// resources/read: nothing is cached here, every read asks the registry, whose lists and "latest"
// versions change when something is published; a minute spares a client repeated reads within one
// task while a publication shows within a minute.
inline constexpr std::chrono::milliseconds kRegistryReadFreshness{std::chrono::minutes(1)};

// ---- The http command

// HTTP requests handled at once; more wait their turn in arrival order. High enough that a team's
// assistants rarely queue behind slow registry answers, low enough to bound threads and memory.
inline constexpr std::size_t kMaxHttpRequestsInFlight = 256;

// Open HTTP connections; one more is answered 503 and closed. Each holds at most one request body.
inline constexpr std::size_t kMaxHttpConnections = 1024;

// One HTTP request body: a JSON-RPC request is a few KB; larger ones are refused with 413.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{4} << 20;

// One request's header block: real clients send well under 8 KiB.
inline constexpr std::size_t kMaxHttpHeaderBytes = std::size_t{64} << 10;

// Time for a client to send a request's headers (also how long an idle keep-alive connection stays
// open), and then its body: a slow or stalled client is cut off instead of holding a connection.
inline constexpr std::chrono::seconds kHttpHeaderReadLimit{30};
inline constexpr std::chrono::seconds kHttpBodyReadLimit{30};

// Time for a client to take a reply; a reader that stalls longer is cut off.
inline constexpr std::chrono::seconds kHttpWriteLimit{30};

// The longest request path an access log entry shows: enough for any real path, and a hostile
// 60 KiB target does not become a 60 KiB log line.
inline constexpr std::size_t kMaxLoggedPathBytes = 256;

// After SIGTERM or SIGINT, how long requests in flight may take to finish before the process exits.
inline constexpr std::chrono::seconds kHttpDrainLimit{10};

// How long a browser may reuse a preflight answer (Access-Control-Max-Age): Chromium keeps one two
// hours at most, so longer buys nothing, and a changed CORVANE_ALLOWED_ORIGINS reaches pages within it.
inline constexpr std::chrono::seconds kCorsPreflightMaxAge{std::chrono::hours(2)};

}  // namespace limits
