/*
 * Implements the metric types and the registry that lists them. Updates go straight to relaxed
 * atomics, while a scrape walks the list under the registry's mutex and has each entry write
 * itself into one string. The labelled factories build a Family around a function that makes its
 * series, and the plain ones use a family without labels and return its single series. Collectors
 * sit in the same list, so their output keeps its place in the order of registration.
 */
#include "metrics/registry.h"

#include <algorithm>

namespace metrics {

namespace {

// Lets a function stand in the list beside the Family objects. It holds no values, as the function
// runs again at each scrape.
class Collector final : public Written {
 public:
  explicit Collector(std::function<void(TextWriter&)> collect) : collect_(std::move(collect)) {}
  void write(TextWriter& out) const override { collect_(out); }

 private:
  std::function<void(TextWriter&)> collect_;
};

std::string suffixed(std::string_view name, std::string_view suffix) {
  std::string out(name);
  out += suffix;
  return out;
}

}  // namespace

void Counter::write(TextWriter& out, std::string_view name, std::span<const Label> labels) const {
  out.sample(name, labels, value());
}

void Gauge::write(TextWriter& out, std::string_view name, std::span<const Label> labels) const {
  out.sample(name, labels, value());
}

// The slot count is read from bounds_, not from the moved parameter; this relies on bounds_ being
// declared before counts_. Two bounds make three slots, the last for +Inf.
Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), counts_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, which makes bounds inclusive: with bounds 1 and
  // 2.5, a value of 1 goes to slot 0, 1.2 to slot 1 and 3 to slot 2, the +Inf one.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::cumulativeCounts() const {
  std::vector<std::uint64_t> cumulative(bounds_.size() + 1);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Slots of 2, 0 and 3 become 2, 2 and 5.
    total += counts_[i].load(std::memory_order_relaxed);
    cumulative[i] = total;
  }
  return cumulative;
}

void Histogram::write(TextWriter& out, std::string_view name, std::span<const Label> labels) const {
  // One snapshot serves the buckets and _count alike, so _count equals the +Inf bucket even while
  // other threads observe.
  const std::vector<std::uint64_t> cumulative = cumulativeCounts();
  const std::string bucket = suffixed(name, "_bucket");
  std::vector<Label> withBound(labels.begin(), labels.end());
  withBound.emplace_back("le", "");
  for (std::size_t i = 0; i < cumulative.size(); ++i) {
    const std::string bound = i < bounds_.size() ? formatValue(bounds_[i]) : "+Inf";
    withBound.back().second = bound;
    out.sample(bucket, withBound, cumulative[i]);
  }
  out.sample(suffixed(name, "_sum"), labels, sum());
  out.sample(suffixed(name, "_count"), labels, cumulative.back());
}

template <class Metric>
Family<Metric>& Registry::add(std::unique_ptr<Family<Metric>> family) {
  // Taken before the pointer is moved away. It stays valid as the list grows, because the vector
  // moves pointers and not the families.
  Family<Metric>& added = *family;
  std::lock_guard lock(mutex_);
  families_.push_back(std::move(family));
  return added;
}

Family<Counter>& Registry::counterFamily(std::string name, std::string help,
                                         std::vector<std::string> labelNames) {
  return add(std::make_unique<Family<Counter>>(std::move(name), std::move(help), "counter",
                                               std::move(labelNames),
                                               [] { return std::make_unique<Counter>(); }));
}

Family<Gauge>& Registry::gaugeFamily(std::string name, std::string help,
                                     std::vector<std::string> labelNames) {
  return add(std::make_unique<Family<Gauge>>(std::move(name), std::move(help), "gauge", std::move(labelNames),
                                             [] { return std::make_unique<Gauge>(); }));
}

Family<Histogram>& Registry::histogramFamily(std::string name, std::string help,
                                             std::vector<std::string> labelNames,
                                             std::vector<double> upperBounds) {
  // The function keeps its own bounds and copies them into each histogram, since it runs once for
  // every new series.
  return add(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), "histogram", std::move(labelNames),
      [bounds = std::move(upperBounds)] { return std::make_unique<Histogram>(bounds); }));
}

Counter& Registry::counter(std::string name, std::string help) {
  // Asking for the series here makes it at once, so it shows as 0 before its first update.
  return counterFamily(std::move(name), std::move(help), {}).with({});
}

Gauge& Registry::gauge(std::string name, std::string help) {
  return gaugeFamily(std::move(name), std::move(help), {}).with({});
}

Histogram& Registry::histogram(std::string name, std::string help, std::vector<double> upperBounds) {
  return histogramFamily(std::move(name), std::move(help), {}, std::move(upperBounds)).with({});
}

void Registry::addCollector(std::function<void(TextWriter&)> collect) {
  std::lock_guard lock(mutex_);
  families_.push_back(std::make_unique<Collector>(std::move(collect)));
}

std::string Registry::scrape() const {
  std::string out;
  TextWriter writer(out);
  std::lock_guard lock(mutex_);
  // The mutex is held while collectors run and is not recursive, so a collector must not register
  // anything with this registry or scrape it.
  for (const auto& family : families_) family->write(writer);
  return out;
}

Registry& Registry::process() {
  static Registry& registry = *new Registry;
  return registry;
}

}  // namespace metrics
