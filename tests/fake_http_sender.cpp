/*
 * Answers HTTP requests from a fixed table: the base address is cut from the URL, the remaining
 * target is recorded under a lock, then looked up to give a response or a connection error.
 */
#include "tests/fake_http_sender.h"

#include <fmt/format.h>

#include "httpclient/status_text.h"
#include "tests/temp_dir.h"

Async<Result<http::Response>> FakeHttpSender::send(const calls::Call&, std::string_view method,
                                                   std::string url) {
  std::string_view target = url;
  if (target.starts_with(kBaseUrl)) target.remove_prefix(kBaseUrl.size());
  {
    std::lock_guard lock(mutex_);
    targets_.emplace_back(target);
  }
  // The table is const, so concurrent lookups need no lock. The entry is copied, so the moves
  // below leave it whole for a repeated request.
  auto it = answers_.find(target);
  Answer answer = it != answers_.end() ? it->second : Answer{.status = 404};
  if (answer.dropped) co_return makeError(fmt::format("{} \"{}\": connection dropped", method, url));
  co_return http::Response{.statusCode = answer.status,
                           .status = http::statusText(answer.status, ""),
                           .body = answer.status == 200 ? std::move(answer.body) : std::string(),
                           .cacheControl = std::move(answer.cacheControl)};
}

std::vector<std::string> FakeHttpSender::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

FakeHttpSender::Answer testdataAnswer(const std::string& path) {
  return {.status = 200, .body = readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/" + path)};
}
