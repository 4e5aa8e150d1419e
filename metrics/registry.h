// Metrics a process keeps for scraping: counters, gauges and histograms, each alone or as a family
// of series told apart by label values, registered with a Registry that writes them all in the
// Prometheus text format.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

// A count that only goes up. Thread contract: every member from any thread, without a lock.
class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  void write(TextWriter& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down. Thread contract: every member from any thread, without a lock.
class Gauge {
 public:
  void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t n) { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }
  void write(TextWriter& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted in buckets by upper bound (inclusive), with their sum. A scrape that runs
// while values are observed may see a bucket and the sum one observation apart.
// Thread contract: every member from any thread, without a lock.
class Histogram {
 public:
  // `upperBounds` ascending; the +Inf bucket comes on top of them.
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double value);
  void observe(std::chrono::steady_clock::duration took) {
    observe(std::chrono::duration<double>(took).count());
  }
  const std::vector<double>& upperBounds() const { return bounds_; }
  // Observations at or below each bound, then all of them (the +Inf bucket).
  std::vector<std::uint64_t> cumulativeCounts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  void write(TextWriter& out, std::string_view name, std::span<const Label> labels) const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative; +Inf last
  std::atomic<double> sum_{0};
};

// One family as the registry writes it.
class Written {
 public:
  virtual ~Written() = default;
  virtual void write(TextWriter& out) const = 0;
};

// Series of one metric told apart by the values of fixed labels. Every distinct set of values is a
// series kept for the process's life: callers pass only values from a known, small set.
// Thread contract: with() from any thread (a shared lock to find a series, an exclusive one to make
// it); the series themselves keep their own contract.
template <class Metric>
class Family final : public Written {
 public:
  using Make = std::function<std::unique_ptr<Metric>()>;
  Family(std::string name, std::string help, std::string type, std::vector<std::string> labelNames, Make make)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(std::move(type)),
        labelNames_(std::move(labelNames)),
        make_(std::move(make)) {}

  // The series of `values`, one per label name in their order; made at its first use.
  Metric& with(std::initializer_list<std::string_view> values) {
    std::span<const std::string_view> key(values.begin(), values.size());
    {
      std::shared_lock lock(mutex_);
      auto found = series_.find(key);
      if (found != series_.end()) return *found->second;
    }
    std::unique_lock lock(mutex_);
    auto found = series_.find(key);
    if (found != series_.end()) return *found->second;
    std::vector<std::string> owned(values.begin(), values.end());
    owned.resize(labelNames_.size());
    return *series_.emplace(std::move(owned), make_()).first->second;
  }

  // A family without series yet is left out, as it has no sample to show.
  void write(TextWriter& out) const override {
    std::shared_lock lock(mutex_);
    if (series_.empty()) return;
    out.family(name_, help_, type_);
    std::vector<Label> labels(labelNames_.size());
    for (const auto& [values, metric] : series_) {
      for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = {labelNames_[i], values[i]};
      metric->write(out, name_, labels);
    }
  }

 private:
  // Label values in order, compared with a key of string views without copying it.
  struct ValuesLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };

  const std::string name_;
  const std::string help_;
  const std::string type_;
  const std::vector<std::string> labelNames_;
  const Make make_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>, ValuesLess> series_;
};

// The metrics one scrape shows, in the order they were registered. Each name is registered once.
// Thread contract: registration and scrape() from any thread (one mutex guards the list); the
// metrics themselves are updated from any thread without it.
class Registry {
 public:
  Family<Counter>& counterFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  Family<Gauge>& gaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  Family<Histogram>& histogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                     std::vector<double> upperBounds);
  Counter& counter(std::string name, std::string help);
  Gauge& gauge(std::string name, std::string help);
  Histogram& histogram(std::string name, std::string help, std::vector<double> upperBounds);
  // Families whose values are read at each scrape (from the system, say), written where registered.
  void addCollector(std::function<void(TextWriter&)> collect);

  // Every family in the text format.
  std::string scrape() const;

  // The process's registry, which the server's own metrics use (never destroyed, so that a thread
  // still running at exit may update it).
  static Registry& process();

 private:
  template <class Metric>
  Family<Metric>& add(std::unique_ptr<Family<Metric>> family);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Written>> families_;
};

}  // namespace metrics
