// Every limit the server enforces, in one place, each with the reason for its size.
#pragma once

#include <chrono>
#include <cstddef>

namespace limits {

// Tool calls and resource reads one stdio session serves at once: a call costs no thread, only its
// registry connection and answer, so one assistant's bursts run side by side.
inline constexpr std::size_t kMaxRequestsInFlight = 64;

// Calls that wait for a turn beyond those; one more is answered at once that the server is busy,
// so input is always read (pings, cancellations) and memory stays bounded.
inline constexpr std::size_t kMaxWaitingCalls = 1024;

// After the end of input, how long the calls in flight get to finish and be answered before they
// are stopped: a registry answer takes a second or two; a hung one does not hold the exit.
inline constexpr std::chrono::seconds kEndOfInputGrace{10};

// After a stop signal, how long a reply being written may wait for its reader to take any of it:
// the reply is finished whole (no partial line) unless nobody reads.
inline constexpr std::chrono::seconds kStopWriteGrace{1};

// Connections one event loop keeps to one registry host, busy and idle together (and the idle
// transfer handles it keeps for reuse): one per call a stdio session serves at once, so parallel
// calls find a kept-alive connection instead of paying a new TCP and TLS handshake, while a burst
// of calls waits for a free connection rather than opening hundreds to the registry.
inline constexpr std::size_t kMaxRegistryConnectionsPerHost = kMaxRequestsInFlight;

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

// Redirects one registry request follows in a row: a moved answer takes one or two; a loop of
// redirects ends here instead of going on for ever.
inline constexpr long kMaxRegistryRedirects = 10;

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

// Values one completion/complete answer holds: the most the 2026-07-28 revision allows; the answer
// says when there are more, and typing further narrows them.
inline constexpr std::size_t kMaxCompletionValues = 100;

// One input line: far above any real request, low enough that a hostile line cannot exhaust memory.
inline constexpr std::size_t kMaxInputLineBytes = std::size_t{64} << 20;

// Log entries waiting for a pipe or terminal that is slow to take them: a thousand ordinary entries,
// while an output nobody reads costs no more memory than this.
inline constexpr std::size_t kMaxQueuedLogBytes = std::size_t{256} << 10;

// Log entries one request collects for its client (the 2026-07-28 revision's per-request log level):
// as many as a session's notification queue holds; a request logs a handful.
inline constexpr std::size_t kMaxCapturedLogEntries = 100;

// One captured log entry: a debug entry may hold a whole registry answer; the client gets its start.
inline constexpr std::size_t kMaxCapturedLogEntryBytes = std::size_t{64} << 10;

// How long waiting log entries get to reach their output when the process ends or stops: ample for a
// reader that keeps up, and a stop still ends well within a second when nobody reads.
inline constexpr std::chrono::milliseconds kLogDrainTime{250};

// ---- Freshness hints (ttlMs) of the 2026-07-28 revision's cacheable results

// server/discover and the three lists: they never change while the process runs, so only a new
// release changes them; an hour lets a client or gateway cache them and still see an upgrade soon.
inline constexpr std::chrono::milliseconds kCatalogueFreshness{std::chrono::hours(1)};

// resources/read: every read asks the registry for its lists and "latest" versions (only answers
// that cannot change may be cached, --cache), which change when something is published; a minute
// spares a client repeated reads within one task while a publication shows within a minute.
inline constexpr std::chrono::milliseconds kRegistryReadFreshness{std::chrono::minutes(1)};

// ---- The cache of registry answers (--cache)

// Memory a process's cache of registry answers may hold by default (--cache-size): a few hundred
// provider document indexes of ~1 MB and thousands of documents.
inline constexpr std::size_t kDefaultMemoryCacheBytes = std::size_t{256} << 20;

// How long an answer that cannot change (a document by ID, an exact version) is kept in Redis and
// in memory: long enough for a day of repeated questions, short enough that a registry that did
// republish something under the same name is seen the next day.
inline constexpr std::chrono::hours kImmutableAnswerLifetime{24};

// The longest another answer is kept when the registry's max-age allows it: a publication shows
// within minutes even when the registry asks for more.
inline constexpr std::chrono::minutes kMaxChangingAnswerLifetime{5};

// One Redis command, connecting included: Redis answers within a millisecond nearby; a slow or
// unreachable one costs a call no more than this before it goes to the registry instead.
inline constexpr std::chrono::milliseconds kRedisCommandLimit{50};

// After Redis failed, how long an event loop goes to the registry alone before it connects again:
// an outage costs one command limit per loop this often, not one per call.
inline constexpr std::chrono::seconds kRedisRetryDelay{10};

// The least time between two warnings that Redis is unavailable: one a minute says so without
// filling the log.
inline constexpr std::chrono::minutes kCacheWarningInterval{1};

// ---- The http command

// HTTP tool calls and resource reads served at once; more wait their turn in arrival order. A call
// costs no thread, only its registry connection and answer, so as many as the connections.
inline constexpr std::size_t kMaxHttpRequestsInFlight = 1024;

// HTTP calls that wait for a turn beyond those; one more is answered that the server is busy.
inline constexpr std::size_t kMaxHttpWaitingCalls = 1024;

// Event loops of the http command, each one thread: as many as the cores, up to this.
inline constexpr std::size_t kMaxHttpEventLoops = 8;

// Open HTTP connections; one more takes the slot of the oldest not yet let in, or is answered 503
// and closed when there is none. Each holds at most one request body.
inline constexpr std::size_t kMaxHttpConnections = 1024;

// Open HTTP connections from one client address: a quarter of them, so a proxy in front (all its
// clients one address) still serves a whole team, while one host cannot take every connection.
inline constexpr std::size_t kMaxHttpConnectionsPerAddress = kMaxHttpConnections / 4;

// Connections never taken by ones that have not yet had a request pass the access checks
// (unauthenticated, or still sending their first request): a quarter, so that a flood of idle or
// slow clients leaves room for the clients let in.
inline constexpr std::size_t kHttpConnectionsKeptForScreened = kMaxHttpConnections / 4;
static_assert(kHttpConnectionsKeptForScreened < kMaxHttpConnections);

// Request and reply bytes the http command holds at once, all connections together: enough for
// hundreds of ordinary calls, while a flood of large requests stays within a few hundred MiB; past
// it a new request is answered 503 before its body is read.
inline constexpr std::size_t kMaxHttpHeldBytes = std::size_t{256} << 20;

// What a request body counts against kMaxHttpHeldBytes, per byte: while it is served the body is
// held, its strings are copied into the parsed document, and its arguments into the call (measured:
// 1,000 requests of 4 MiB at once peaked at 528 MiB when a body counted once).
inline constexpr std::size_t kHeldBytesPerBodyByte = 4;

// While more than kMaxHttpHeldBytes are held, how long a reader may take to take a reply: a client
// that does not read a large reply gives its memory back sooner than the usual write limit.
inline constexpr std::chrono::seconds kHttpWriteLimitOverBudget{5};

// One HTTP request body: a JSON-RPC request is a few KB; larger ones are refused with 413.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{4} << 20;

// One request's header block: real clients send well under 8 KiB.
inline constexpr std::size_t kMaxHttpHeaderBytes = std::size_t{64} << 10;

// How long a connection may wait for a request's first byte, new or kept alive between requests:
// long enough for a client's pause between calls to reuse its connection.
inline constexpr std::chrono::seconds kHttpIdleLimit{30};

// From a request's first byte to the end of its headers, however slowly they trickle: real clients
// send them in one packet, and a client that dribbles them holds its connection for no longer.
inline constexpr std::chrono::seconds kHttpHeadReadLimit{5};

// Time for a client to send a request's body: a slow or stalled client is cut off instead of
// holding a connection.
inline constexpr std::chrono::seconds kHttpBodyReadLimit{30};

// Time for a client to take a reply; a reader that stalls longer is cut off.
inline constexpr std::chrono::seconds kHttpWriteLimit{30};

// The longest request path an access log entry shows: enough for any real path, and a hostile
// 60 KiB target does not become a 60 KiB log line.
inline constexpr std::size_t kMaxLoggedPathBytes = 256;

// Open connections to the metrics port: a scraper or two keep one each, so a few suffice; one more
// takes the place of the oldest (or is refused when all are its own address's).
inline constexpr std::size_t kMaxMetricsConnections = 16;

// After SIGTERM or SIGINT, how long requests in flight may take to finish before the process exits.
inline constexpr std::chrono::seconds kHttpDrainLimit{10};

// How long a browser may reuse a preflight answer (Access-Control-Max-Age): Chromium keeps one two
// hours at most, so longer buys nothing, and a changed CORVANE_ALLOWED_ORIGINS reaches pages within it.
inline constexpr std::chrono::seconds kCorsPreflightMaxAge{std::chrono::hours(2)};

// ---- OAuth access tokens (the http command with --oauth-issuer)

// How far a token's exp and nbf may be off this machine's clock: clocks drift by seconds, and a
// minute is what authorization servers and resource servers commonly allow.
inline constexpr std::chrono::seconds kTokenClockLeeway{60};

// Fetching the issuer's metadata and keys, all requests together: a reachable issuer answers in well
// under a second, and a request that waits for the keys is answered 503 instead of waiting longer.
inline constexpr std::chrono::seconds kIssuerFetchLimit{5};

// After a failed fetch while no keys are kept, requests are answered 503 at once for this long (their
// Retry-After): an issuer that is down is not asked again for every request.
inline constexpr std::chrono::seconds kIssuerRetryDelay{2};

// A token naming a key id the kept keys lack has them fetched again at most this often: a rotation
// is picked up at once, while tokens with made-up key ids cannot make the server hammer the issuer.
inline constexpr std::chrono::seconds kSigningKeysRefetchInterval{30};

// Access tokens remembered as let in, so that a client's next request with the same token is not
// verified again (a signature check costs more than the rest of a cached call): thousands of
// clients' tokens, a few MiB.
inline constexpr std::size_t kMaxRememberedTokens = 4096;

// The longest a token is remembered as let in, even when it expires later: its signature is checked
// again at least this often.
inline constexpr std::chrono::seconds kRememberedTokenLife{std::chrono::minutes(5)};

}  // namespace limits
