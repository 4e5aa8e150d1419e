// Temporary directories and whole-file reads for tests and benchmarks.
//
//   TemporaryDirectory dir("corvane-bench");   // removed with everything in it when it goes
//   std::ofstream(dir.file("routes.txt")) << routes;
//
//   class LogFiles : public TempDir {};         // a fresh directory per test
//   TEST_F(LogFiles, X) { EXPECT_EQ(readTestFile(path("a.log")), ""); }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

// All of `path`'s bytes; "" when it cannot be read.
std::string readTestFile(const std::string& path);

class TemporaryDirectory {
 public:
  // Makes a fresh directory in the system's temporary directory; made() is false when that failed.
  explicit TemporaryDirectory(std::string_view prefix = "corvane-test");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A test fixture with a fresh temporary directory, removed after the test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.made()); }
  std::string path(const std::string& name) const { return directory_.file(name); }
  static std::string contents(const std::string& file) { return readTestFile(file); }

 private:
  TemporaryDirectory directory_;

 protected:
  const std::filesystem::path dir_ = directory_.path();
};
