/*
 * Gathers the process's own figures from /proc, sysconf and getrlimit and writes them out as
 * metric families. One read of /proc/self/stat per call serves the CPU, memory and start time
 * figures, each picked by its stat(5) field number. A source that cannot be read or parsed gives
 * an empty result, which makes the writer skip that family and go on with the rest.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace metrics {

namespace {

std::optional<std::string> fileText(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which may hold spaces and parentheses:
// the third field of stat(5) comes first.
std::vector<std::string> statFields() {
  std::optional<std::string> text = fileText("/proc/self/stat");
  if (!text) return {};
  // The last parenthesis ends the command name even if the name holds one itself: "7 (a) b) S 1"
  // leaves " S 1", so index 0 is the state, field 3.
  const std::size_t nameEnd = text->rfind(')');
  if (nameEnd == std::string::npos) return {};
  std::istringstream rest(text->substr(nameEnd + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The field numbered `number` in stat(5), counted from 1.
std::optional<double> statField(const std::vector<std::string>& fields, std::size_t number) {
  // Field 14 is at index 11. Testing for less than 3 first keeps the unsigned subtraction from
  // wrapping round.
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  const std::string& field = fields[number - 3];
  double value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number; one with trailing text counts as unreadable.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::optional<double> bootTimeSeconds() {
  std::optional<std::string> text = fileText("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string key;
  double value = 0;
  while (lines >> key) {
    if (key == "btime" && lines >> value) return value;
    // Skipping the rest of the line keeps `key` on the first word of each line. After a btime that
    // did not parse, the stream stays failed and the loop ends.
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<std::int64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Descriptors are listed by number, so this leaves out only "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own descriptor
}

void gauge(TextWriter& out, const char* name, const char* help, double value) {
  out.family(name, help, "gauge");
  out.sample(name, {}, value);
}

}  // namespace

void writeProcessMetrics(TextWriter& out) {
  const std::vector<std::string> fields = statFields();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::optional<double> user = statField(fields, 14), system = statField(fields, 15);
  if (user && system && ticks > 0) {
    out.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
    // Both fields count clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds.
    out.sample("process_cpu_seconds_total", {}, (*user + *system) / ticks);
  }
  if (std::optional<std::int64_t> open = openDescriptors()) {
    gauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<double>(*open));
  }
  rlimit limit{};
  // An unlimited setting has no number to show, so the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
          static_cast<double>(limit.rlim_cur));
  }
  if (std::optional<double> virtualBytes = statField(fields, 23)) {
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", *virtualBytes);
  }
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Field 24 counts pages, unlike field 23, which is in bytes already: 1000 pages of 4096 bytes
  // give 4096000.
  if (std::optional<double> pages = statField(fields, 24)) {
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", *pages * page);
  }
  // The start time never changes: worked out at the first scrape only.
  static const std::optional<double> startTime = [&]() -> std::optional<double> {
    std::optional<double> started = statField(fields, 22);
    std::optional<double> boot = bootTimeSeconds();
    if (!started || !boot || ticks <= 0) return std::nullopt;
    // The start is counted in ticks since boot: 500 ticks at 100 per second is 5 seconds after
    // btime.
    return *boot + *started / ticks;
  }();
  if (startTime) {
    gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
          *startTime);
  }
}

}  // namespace metrics
