/*
 * Registers the server's metrics once and gives each kind of event a small function that updates
 * them. The first call of serverMetrics() builds the one ServerMetrics, which registers its
 * families with Registry::process(); later calls reuse the references and pointers it holds.
 * Rejections and cache lookups go through arrays indexed by enum value and so need no label lookup
 * or family lock, while requests and registry answers find their series by label values each time.
 */
#include "metrics/server_metrics.h"

#include "metrics/process_metrics.h"

namespace metrics {

namespace {

// From a quick method's milliseconds to a call's 120 s deadline.
const std::vector<double> kDurationBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                          1,     2.5,  5,     10,   30,  60,   120};

// In the order of Rejection, because the enum value picks the counter. A new reason needs its
// label at the same position; with one label too few the code still compiles and the last label is
// empty.
constexpr std::array<std::string_view, kRejectionCount> kRejectionLabels{"auth",
                                                                         "origin",
                                                                         "host",
                                                                         "method",
                                                                         "accept",
                                                                         "content_type",
                                                                         "busy",
                                                                         "too_many_connections",
                                                                         "too_many_from_address",
                                                                         "displaced",
                                                                         "headers_too_large",
                                                                         "body_too_large",
                                                                         "malformed",
                                                                         "framing",
                                                                         "memory_budget",
                                                                         "shutting_down"};

// Without a default case, a compiler that warns about enums can point out a missing outcome. The
// return after the switch covers a value outside the enumerators.
constexpr std::string_view outcomeLabel(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Error:
      return "error";
    case Outcome::Busy:
      return "busy";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::Deadline:
      return "deadline";
    case Outcome::Disconnected:
      return "disconnected";
    case Outcome::Shutdown:
      return "shutdown";
  }
  return "error";
}

constexpr std::array<std::string_view, 5> kStatusClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};

}  // namespace

// Runs once only, through serverMetrics(), as a second object would register every name again.
// kDurationBounds is filled during this file's static initialization, so the first call must not
// come from another file's static initializer.
ServerMetrics::ServerMetrics()
    : requests(Registry::process().counterFamily(
          "corvane_requests_total", "JSON-RPC requests answered or ended, by method, tool and outcome.",
          {"method", "tool", "outcome"})),
      requestDuration(Registry::process().histogramFamily(
          "corvane_request_duration_seconds",
          "Time from a request's arrival to its answer, waiting for a turn included, by method.", {"method"},
          kDurationBounds)),
      callsInFlight(Registry::process().gauge(
          "corvane_calls_in_flight", "Tool calls and resource reads running now (not those waiting).")),
      openConnections(Registry::process().gauge("corvane_http_open_connections",
                                                "HTTP connections open on the MCP port.")),
      rejectedFamily(Registry::process().counterFamily(
          "corvane_rejected_requests_total",
          "Requests and connections turned away before being served, by reason.", {"reason"})),
      registryRequests(Registry::process().counterFamily(
          "corvane_registry_requests_total",
          "Requests to the registry, by answer status class, or failed (no answer) or cancelled.",
          {"status"})),
      registryDuration(Registry::process().histogram(
          "corvane_registry_request_duration_seconds",
          "Time of one registry request, from its start to its end.", kDurationBounds)) {
  // Makes all the series now, so each reason shows 0 before its first rejection. The pointers stay
  // valid because a Family owns each metric through a pointer and never removes one.
  for (std::size_t i = 0; i < kRejectionCount; ++i) rejected[i] = &rejectedFamily.with({kRejectionLabels[i]});
  Family<Counter>& lookups =
      Registry::process().counterFamily("corvane_cache_lookups_total",
                                        "Lookups in the cache of registry answers: hit, miss, or error (the "
                                        "cache failed; the registry was asked).",
                                        {"result"});
  // In the order of CacheLookup (Hit 0, Miss 1, Error 2), which countCacheLookup uses as the
  // index.
  cacheLookups = {&lookups.with({"hit"}), &lookups.with({"miss"}), &lookups.with({"error"})};
  // Added last, so the process metrics follow the families registered above in a scrape.
  Registry::process().addCollector(&writeProcessMetrics);
}

ServerMetrics& serverMetrics() {
  // Callers that arrive together at the first use wait for one construction. The object is never
  // destroyed, so threads still running at exit can go on counting.
  static ServerMetrics& metrics = *new ServerMetrics;
  return metrics;
}

void countRequest(std::string_view method, std::string_view tool, Outcome outcome, Duration took) {
  ServerMetrics& metrics = serverMetrics();
  // The values must follow the order of the family's label names. They are copied only when a new
  // series is made, so the views need to last just for this call.
  metrics.requests.with({method, tool, outcomeLabel(outcome)}).add();
  // Kept by method alone. Each series writes 17 samples: 14 bounds, +Inf, the sum and the count.
  metrics.requestDuration.with({method}).observe(took);
}

void countRejection(Rejection why) { serverMetrics().rejected[static_cast<std::size_t>(why)]->add(); }

void countRegistryAnswer(int statusCode, Duration took) {
  ServerMetrics& metrics = serverMetrics();
  // 404 / 100 - 1 is 3, the index of "4xx". A status of 0 gives -1 and 600 gives 5, both outside
  // the array and counted under kOtherLabel.
  const int classIndex = statusCode / 100 - 1;
  const bool known = classIndex >= 0 && classIndex < static_cast<int>(kStatusClasses.size());
  metrics.registryRequests.with({known ? kStatusClasses[static_cast<std::size_t>(classIndex)] : kOtherLabel})
      .add();
  metrics.registryDuration.observe(took);
}

void countRegistryFailure(bool cancelled, Duration took) {
  ServerMetrics& metrics = serverMetrics();
  // Shares the status label with the answers, so the family's series add up to all registry
  // requests counted. The duration takes in failed requests too.
  metrics.registryRequests.with({cancelled ? "cancelled" : "failed"}).add();
  metrics.registryDuration.observe(took);
}

void countCacheLookup(CacheLookup found) {
  serverMetrics().cacheLookups[static_cast<std::size_t>(found)]->add();
}

}  // namespace metrics
