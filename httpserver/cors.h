// Web pages as clients of /mcp: CORS answers for the origins the access policy allows, so that a
// page served from one of them may call the endpoint from a browser and read every answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/http_message.h"

namespace httpserver {

// Answers a preflight (OPTIONS /mcp from an allowed origin) with 204 before the endpoint's checks,
// since browsers send it without credentials, and adds Access-Control-Allow-Origin, Vary and
// Access-Control-Expose-Headers to every answer of /mcp to an allowed origin, refusals included (the
// server's own ones after screen() too, through decorate()).
// The same for `metadataPaths` (read with GET). Everything else is the endpoint's answer unchanged.
// Thread contract: after construction only read; screen() and serve() run on many loops at once.
class CorsHandler final : public RequestHandler {
 public:
  // `endpoint` must outlive this object; `allowedOrigins` as in AccessPolicy.
  CorsHandler(const RequestHandler& endpoint, std::vector<std::string> allowedOrigins,
              std::vector<std::string> metadataPaths = {});

  Async<std::optional<Response>> screen(const Request& head) const override;
  Async<Response> serve(const Request& request, std::shared_ptr<calls::Call> call) const override;
  void decorate(const Request& head, Response& answer) const override;

 private:
  // The request's Origin when it is an allowed one and the request is for /mcp or the metadata.
  std::optional<std::string_view> allowedOrigin(const Request& request) const;
  bool isMetadataPath(std::string_view path) const;

  const RequestHandler& endpoint_;
  std::vector<std::string> allowedOrigins_;
  std::vector<std::string> metadataPaths_;
};

}  // namespace httpserver
