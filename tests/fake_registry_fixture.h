// Runs the fake registry for one test: writes its routes file, starts it on a free port and
// stops it when the object goes away. Route format: fakeregistry/README.md.
//
//   FakeRegistry fake("/v1/providers/quillon/aws file=providers/aws.json\n");
//   ASSERT_TRUE(fake.running());
//   ... point the code under test at fake.baseUrl() ...
//   EXPECT_THAT(fake.requestTargets(), ElementsAre("/v1/providers/quillon/aws"));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

class FakeRegistry {
 public:
  struct Options {
    bool tls = false;                                // HTTPS with a fresh self-signed certificate
    std::string fixturesDir = CORVANE_TESTDATA_DIR;  // where `file=` paths start
  };

  // Starts the fake; on failure records a test failure and running() is false.
  explicit FakeRegistry(std::string_view routes) : FakeRegistry(routes, Options()) {}
  FakeRegistry(std::string_view routes, Options options);
  ~FakeRegistry();
  FakeRegistry(const FakeRegistry&) = delete;
  FakeRegistry& operator=(const FakeRegistry&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& baseUrl() const { return baseUrl_; }  // "http://127.0.0.1:PORT" (https with tls)
  // The self-signed certificate of a tls fake (PEM), for a client that is to trust it; "" otherwise.
  std::string certificateFile() const { return tls_ ? directory_ + "/cert.pem" : std::string(); }

  // Every request target received so far, in arrival order.
  std::vector<std::string> requestTargets() const;

  // Stops the fake (SIGTERM, then SIGKILL after 5 s); the destructor does it too.
  void stop();

 private:
  bool start(std::string_view routes, const Options& options, std::string& error);

  std::string directory_;  // temporary files: routes, request log, certificate
  pid_t pid_ = -1;
  int output_ = -1;  // the fake's standard output
  int port_ = 0;
  bool tls_ = false;
  std::string baseUrl_;
};
