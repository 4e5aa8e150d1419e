// The metrics port: GET /metrics answers the process's metrics in the Prometheus text format;
// every other path is 404. It asks for no token: it is meant for an internal address.
#pragma once

#include <optional>
#include <string_view>

#include "httpserver/http_message.h"

namespace httpserver {

inline constexpr std::string_view kMetricsPath = "/metrics";

// Thread contract: stateless; screen() runs on the metrics server's loop and reads the metrics,
// which keep their own contract.
class MetricsEndpoint final : public RequestHandler {
 public:
  MetricsEndpoint();  // registers the server's metrics, so the first scrape shows them all

  // Answers every request from its head alone.
  Async<std::optional<Response>> screen(const Request& head) const override;
  Async<Response> serve(const Request& request, std::shared_ptr<calls::Call> call) const override;
};

}  // namespace httpserver
