// The JSON reader when memory runs out for real: each case runs in a child process under an
// address-space limit, so the allocations that fail are the system's own and nothing else in the
// test process is starved.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/document.h"

namespace {

// What a child reports through its exit status.
enum Outcome : int {
  kFine = 0,
  kNotOutOfMemory = 1,  // the parse under the limit failed otherwise, or succeeded
  kNotReadAfterwards = 2,
  kNoLimit = 3,
};

// The address space the process has mapped now.
rlim_t mappedBytes() {
  unsigned long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

struct Case {
  const char* label;
  std::string text;  // a valid JSON text
  rlim_t headroom;   // address space left beyond what is mapped
  bool fillTheHeap;  // take every free block of 2 KiB or more first: only small ones remain
};

// In the child: parse `c.text` under the limit, expect an out-of-memory error, then lift the limit
// and read it and another text with whatever parser the pool hands out.
int runInChild(const Case& c) {
  // Every pooled parser is held, so the parse under the limit gets a new one.
  std::vector<json::Document> held;
  for (int i = 0; i < 16; ++i) held.push_back(json::Document::parse("[]").value());
  std::vector<void*> filler;
  filler.reserve(1 << 20);
  // Small free blocks kept apart (so they cannot merge) for a new parser's own small allocations.
  std::vector<void*> fragments, spacers;
  for (int i = 0; i < 32; ++i) {
    fragments.push_back(std::malloc(1024));
    spacers.push_back(std::malloc(32));
  }
  for (void* fragment : fragments) std::free(fragment);

  rlimit original{};
  if (getrlimit(RLIMIT_AS, &original) != 0) return kNoLimit;
  rlimit limited = original;
  limited.rlim_cur = mappedBytes() + c.headroom;
  if (limited.rlim_cur > original.rlim_max || setrlimit(RLIMIT_AS, &limited) != 0) return kNoLimit;
  if (c.fillTheHeap) {
    while (filler.size() < filler.capacity()) {
      void* block = std::malloc(2048);
      if (block == nullptr) break;
      filler.push_back(block);
    }
  }
  Result<json::Document> starved = json::Document::parse(c.text);
  bool outOfMemory = !starved && json::isOutOfMemory(starved.error());
  for (void* block : filler) std::free(block);
  if (setrlimit(RLIMIT_AS, &original) != 0) return kNoLimit;
  if (!outOfMemory) return kNotOutOfMemory;

  Result<json::Document> again = json::Document::parse(c.text);
  Result<json::Document> other = json::Document::parse(R"({"b":[[true],{"c":null}]})");
  if (!again || !other || !other->root()["b"].is_array()) return kNotReadAfterwards;
  for (void* spacer : spacers) std::free(spacer);
  return kFine;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory does not fit under an address-space limit
#else
constexpr bool kSanitized = false;
#endif

// A parser whose first allocations fail is left with a nesting depth of 0, and reading with it
// again would crash: such a parser must never be pooled. The failure is reported as one of memory,
// not of the text, and the next parse works.
TEST(JsonReaderOutOfMemory, ReportsItAndTheNextParseWorks) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit does not work with the sanitizers";
  std::string large = "[";
  for (int i = 0; i < 2'000'000; ++i) large += "[1],";
  large += "0]";
  const Case cases[] = {
      {"a new parser's first small allocations", R"({"a":[1,2,3]})", 0, true},
      {"a text too large for the limit", large, rlim_t{16} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runInChild(c));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kFine);
  }
}

}  // namespace
