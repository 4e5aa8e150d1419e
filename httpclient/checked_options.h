// Setting a libcurl easy handle's options one after another, keeping the first refusal.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/result.h"
#include "httpclient/curl_library.h"

namespace http {

// A libcurl too old for an option (the redirect protocol list, say) must fail the request rather
// than send it without it: each refusal is kept, and outcome() names the first.
class CheckedOptions {
 public:
  CheckedOptions(const CurlLibrary& curl, CURL* handle) : curl_(curl), handle_(handle) {}

  template <class Value>
  void set(CURLoption option, Value value) {
    if (refusal_ != CURLE_OK) return;
    refusal_ = curl_.easySetopt(handle_, option, value);
    refused_ = static_cast<int>(option);
  }

  Status outcome() const {
    if (refusal_ == CURLE_OK) return {};
    return makeError(fmt::format("libcurl refused option {}: {}", refused_, curl_.easyStrerror(refusal_)));
  }

 private:
  const CurlLibrary& curl_;
  CURL* handle_;
  CURLcode refusal_ = CURLE_OK;
  int refused_ = 0;
};

}  // namespace http
