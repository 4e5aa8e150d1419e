// A big provider's v1 document index, made on the fly: such providers list thousands of
// documents, too many for a committed fixture. Used by the provider tests and benchmarks.
//
// Document i (from 0) has the ID 9000000 + i and the slug largeIndexSlug(i); its category is
// "resources" when i % 10 < 6, "data-sources" when i % 10 < 9, else "guides"; its language is
// "hcl" when i % 25 == 7, else "cvl".
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace provider_fixtures {

inline constexpr std::array<std::string_view, 20> kLargeIndexServices = {
    "compute", "storage", "network", "dns",      "iam",  "queue", "cache",
    "search",  "logging", "metrics", "secrets",  "kms",  "cdn",   "gateway",
    "lambda",  "stream",  "backup",  "registry", "mail", "vpn"};
inline constexpr std::array<std::string_view, 10> kLargeIndexKinds = {
    "instance", "policy", "rule", "endpoint", "key", "attachment", "group", "role", "record", "table"};

inline std::string largeIndexSlug(size_t i) {
  const size_t combinations = kLargeIndexServices.size() * kLargeIndexKinds.size();
  std::string slug =
      fmt::format("{}_{}", kLargeIndexServices[i % kLargeIndexServices.size()],
                  kLargeIndexKinds[(i / kLargeIndexServices.size()) % kLargeIndexKinds.size()]);
  if (i >= combinations) slug += fmt::format("_v{}", i / combinations + 1);
  return slug;
}

inline std::string_view largeIndexCategory(size_t i) {
  return i % 10 < 6 ? "resources" : i % 10 < 9 ? "data-sources" : "guides";
}

inline std::string_view largeIndexLanguage(size_t i) { return i % 25 == 7 ? "hcl" : "cvl"; }

inline std::string largeProviderDocsIndex(std::string_view providerName, size_t documentCount) {
  std::string body;
  body.reserve(documentCount * 230 + 1024);
  auto out = std::back_inserter(body);
  fmt::format_to(
      out,
      R"({{"id":"quillon/{0}/5.31.0","owner":"quillon","namespace":"quillon","name":"{0}",)"
      R"("alias":"{0}","version":"5.31.0","tag":"v5.31.0","description":"A large provider",)"
      R"("source":"https://code.example.org/quillon/cvprovider-{0}","published_at":"2025-05-01T10:00:00Z",)"
      R"("downloads":3141592653,"tier":"official","logo_url":"","versions":["5.30.0","5.31.0"],"docs":[)",
      providerName);
  for (size_t i = 0; i < documentCount; ++i) {
    const std::string slug = largeIndexSlug(i);
    const std::string_view category = largeIndexCategory(i);
    fmt::format_to(out,
                   R"({}{{"id":"{}","title":"{}_{}","path":"website/docs/{}/{}.html.markdown","slug":"{}",)"
                   R"("category":"{}","subcategory":"{}","language":"{}"}})",
                   i == 0 ? "" : ",", 9000000 + i, providerName, slug, category, slug, slug, category,
                   kLargeIndexServices[i % kLargeIndexServices.size()], largeIndexLanguage(i));
  }
  body.append("]}");
  return body;
}

}  // namespace provider_fixtures
