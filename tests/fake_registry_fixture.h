// Runs the fake registry for one test (or benchmark): writes its routes file, starts it on a free
// port and stops it when the object goes away. Route format: fakeregistry/README.md.
//
//   FakeRegistry fake("/v1/providers/quillon/aws file=providers/aws.json\n");
//   ASSERT_TRUE(fake.running());
//   ... point the code under test at fake.baseUrl() ...
//   EXPECT_THAT(fake.requestTargets(), ElementsAre("/v1/providers/quillon/aws"));
//
//   Result<std::unique_ptr<FakeRegistry>> fake = FakeRegistry::launch(routes, options);  // no test around
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tests/process_util.h"
#include "tests/temp_dir.h"

// Used from the thread that made it; the fake process itself serves any number of clients at once.
class FakeRegistry {
 public:
  struct Options {
    bool tls = false;                                // HTTPS with a fresh self-signed certificate
    std::string fixturesDir = CORVANE_TESTDATA_DIR;  // where `file=` paths start
    std::string binary = CORVANE_FAKE_REGISTRY_BINARY;
    bool logRequests = true;  // for requestTargets()
    testproc::Stream err = testproc::Stream::inherit();
  };

  // Starts the fake; on failure records a test failure and running() is false.
  explicit FakeRegistry(std::string_view routes) : FakeRegistry(routes, Options()) {}
  FakeRegistry(std::string_view routes, Options options);
  // Starts the fake outside a test: a failure is returned, not recorded.
  static Result<std::unique_ptr<FakeRegistry>> launch(std::string_view routes, const Options& options);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  bool running() const { return child_ && child_->started(); }
  pid_t pid() const { return running() ? child_->pid() : -1; }
  int port() const { return port_; }
  const std::string& baseUrl() const { return baseUrl_; }  // "http://127.0.0.1:PORT" (https with tls)
  // The self-signed certificate of a tls fake (PEM), for a client that is to trust it; "" otherwise.
  std::string certificateFile() const { return tls_ ? directory_.file("cert.pem") : std::string(); }

  // Every request target received so far, in arrival order.
  std::vector<std::string> requestTargets() const;

  // Stops the fake (SIGTERM, then SIGKILL after 5 s); the destructor does it too.
  void stop();

 private:
  FakeRegistry() = default;
  Status start(std::string_view routes, const Options& options);

  TemporaryDirectory directory_{"corvane-fake"};  // routes, request log, certificate
  std::unique_ptr<testproc::Child> child_;
  int port_ = 0;
  bool tls_ = false;
  bool inTest_ = false;  // failures become test failures
  std::string baseUrl_;
};
