// An in-process registry for unit tests: each request target (path and query after the base
// address) gets the answer listed for it, any other one 404 Not Found. No process, no socket.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/http_sender.h"
#include "log/logger.h"
#include "registry/registry_api.h"

// Answers at once, without suspending. Thread contract: send may run on several event loops at once.
class FakeHttpSender : public http::HttpSender {
 public:
  static constexpr std::string_view kBaseUrl = "https://registry.test";

  struct Answer {
    int status = 200;
    std::string body;
    bool dropped = false;  // the exchange fails: no status at all
    std::string cacheControl{};
  };
  using Answers = std::map<std::string, Answer, std::less<>>;

  explicit FakeHttpSender(Answers answers) : answers_(std::move(answers)) {}

  Async<Result<http::Response>> send(const calls::Call& call, std::string_view method,
                                     std::string url) override;

  // The targets asked for, in order.
  std::vector<std::string> targets() const;

 private:
  const Answers answers_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// A 200 answer with the content of testdata/`path`.
FakeHttpSender::Answer testdataAnswer(const std::string& path);

// The registry API over a FakeHttpSender at FakeHttpSender::kBaseUrl.
struct FakeRegistryApi {
  FakeRegistryApi(FakeHttpSender::Answers answers, logging::Logger& logger,
                  cache::AnswerCache* cache = nullptr)
      : sender(std::move(answers)), api(std::string(FakeHttpSender::kBaseUrl), sender, logger, cache) {}

  FakeHttpSender sender;
  registry::RegistryApi api;
};
