// What the provider tests share: the fake registry serving testdata/providers/registry.routes, a
// registry client pointed at it and a debug-level logger whose entries the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fake_registry_fixture.h"
#include "log/logger.h"
#include "registry/registry_api.h"
#include "registry/registry_client.h"
#include "tests/captured_log.h"
#include "tests/expect_error.h"
#include "tests/provider_listing_text.h"
#include "tests/temp_dir.h"

namespace provider_test {

// `targets` with each run of single-document fetches ("/v2/provider-docs/ID") sorted: the overview
// documents of one version are fetched side by side, so only their set is fixed.
std::vector<std::string> withDocumentFetchesSorted(std::vector<std::string> targets);

}  // namespace provider_test

// The routes shared by the provider tests, from testdata/providers/registry.routes.
std::string providerRoutes();

class ProviderRegistryTest : public CapturedLogTest {
 protected:
  explicit ProviderRegistryTest(std::string_view routes = providerRoutes(),
                                FakeRegistry::Options options = FakeRegistry::Options())
      : fake_(routes, std::move(options)), client_(fake_.baseUrl(), log_.logger()) {}

  void SetUp() override { ASSERT_TRUE(fake_.running()); }

  const registry::RegistryApi& api() const { return client_.api(); }
  std::vector<std::string> requests() const { return fake_.requestTargets(); }

  FakeRegistry fake_;
  registry::RegistryClient client_;
};
