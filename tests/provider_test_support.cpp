#include "provider_test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace provider_test {

std::string listingHeader(std::string_view type, std::string_view ns, std::string_view name,
                          std::string_view version) {
  return fmt::format(
      "Available Documentation (top matches) for {} in Corvane provider {}/{} version: {}\n\n"
      "Each result includes:\n- providerDocID: cvprovider-compatible identifier\n- Title: Service or "
      "resource name\n"
      "- Category: Type of document\n"
      "For best results, select libraries based on the serviceSlug match and category of information "
      "requested."
      "\n\n---\n\n",
      type, ns, name, version);
}

std::string block(std::string_view id, std::string_view title, std::string_view category) {
  return fmt::format("- providerDocID: {}\n- Title: {}\n- Category: {}\n---\n", id, title, category);
}

std::vector<std::string> withDocumentFetchesSorted(std::vector<std::string> targets) {
  auto isDocumentFetch = [](const std::string& target) {
    return target.starts_with("/v2/provider-docs/") && target.find('?') == std::string::npos;
  };
  for (auto run = targets.begin(); run != targets.end();) {
    auto end = std::find_if_not(run, targets.end(), isDocumentFetch);
    std::sort(run, end);
    run = end == run ? end + 1 : end;
  }
  return targets;
}

}  // namespace provider_test

std::string readTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string providerRoutes() {
  return readTestFile(std::string(CORVANE_TESTDATA_DIR) + "/providers/registry.routes");
}

CapturedLog::CapturedLog()
    : fd_(memfd_create("provider-log", MFD_CLOEXEC)),
      logger_(std::make_unique<logging::Logger>(fd_, logging::Level::Debug)) {}

CapturedLog::~CapturedLog() { close(fd_); }

std::vector<std::string> CapturedLog::entries() const {
  std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
  if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
  std::vector<std::string> entries;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    size_t level = line.find(" level=");
    if (level != std::string_view::npos) entries.emplace_back(line.substr(level + 1));
    start = end + 1;
  }
  return entries;
}

std::vector<std::string> CapturedLog::entries(logging::Level level) const {
  const std::string prefix = "level=" + std::string(logging::levelName(level)) + " ";
  std::vector<std::string> selected;
  for (std::string& line : entries()) {
    if (line.starts_with(prefix)) selected.push_back(std::move(line));
  }
  return selected;
}

std::string CapturedLog::entry(logging::Level level, std::string_view message) {
  std::string line = "level=";
  logging::appendLogValue(line, logging::levelName(level));
  line.append(" msg=");
  logging::appendLogValue(line, message);
  return line;
}

void provider_test::expectError(const Error& error, const std::string& text, const std::string& errorPrefix) {
  if (errorPrefix.empty()) {
    EXPECT_EQ(error.text, text);
  } else {
    EXPECT_THAT(error.text, ::testing::StartsWith(errorPrefix));
    EXPECT_GT(error.text.size(), errorPrefix.size());
  }
}
