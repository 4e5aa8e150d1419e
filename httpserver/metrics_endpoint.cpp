/*
 * Settles each request in screen(): another path gets 404, another method 405, and a GET the
 * current metrics. The scrape is taken anew for each request and nothing is cached here.
 */
#include "httpserver/metrics_endpoint.h"

#include <fmt/format.h>

#include "metrics/registry.h"
#include "metrics/server_metrics.h"

namespace httpserver {

namespace {

Response notFound() { return plainText(404, fmt::format("Not Found: the metrics are at {}", kMetricsPath)); }

}  // namespace

MetricsEndpoint::MetricsEndpoint() { metrics::serverMetrics(); }

Async<std::optional<Response>> MetricsEndpoint::screen(const Request& head) const {
  // The path is tested before the method, so a POST to another path gets 404, not 405.
  if (pathOf(head.target) != kMetricsPath) co_return notFound();
  if (head.method != "GET") {
    Response response = plainText(405, fmt::format("Method Not Allowed: {} takes GET only", kMetricsPath));
    response.headers.emplace_back("Allow", "GET");
    co_return response;
  }
  co_return Response{
      200, std::string(metrics::kExpositionContentType), metrics::Registry::process().scrape(), {}};
}

Async<Response> MetricsEndpoint::serve(const Request&, std::shared_ptr<calls::Call>) const {
  co_return notFound();  // screen() answers every request
}

}  // namespace httpserver
