/*
 * Counts events and durations under names and label sets and prints them as Prometheus text.
 * Labels are rendered to a string first, and that string is both the key of a series within its
 * family and the text printed for it. Updates and reads share one mutex and the maps it guards,
 * while a gauge writer keeps its own text. A family's kind and bounds are fixed when it is first
 * counted or observed, so a description that gives bounds has to come earlier.
 */
#include "core/metrics.h"

#include <cmath>

#include <fmt/format.h>

namespace trel {
namespace {

const std::vector<double> kDefaultBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                            2.5,   5,    10,    30,   60,  300, 1800, 7200};

std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 print without fraction or exponent, so 3.0 gives 3 while 0.25 stays
  // 0.25. The size test precedes the cast because a double outside the int64_t range must not be
  // converted.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Adds `le` to already rendered labels.
std::string WithLe(const std::string& labels, const std::string& le) {
  // The closing brace is cut off and put back after the new pair: {check="a"} with 0.5 becomes
  // {check="a",le="0.5"}.
  const std::string pair = fmt::format("le=\"{}\"", le);
  if (labels.empty()) return "{" + pair + "}";
  return labels.substr(0, labels.size() - 1) + "," + pair + "}";
}

}  // namespace

// Pairs keep the caller's order, so the same labels in another order make a second series.
std::string RenderLabels(const MetricLabels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}=\"{}\"", labels[i].first, EscapeLabelValue(labels[i].second));
  }
  return out + "}";
}

void MetricsWriter::Gauge(std::string_view name, std::string_view help, const MetricLabels& labels, double value) {
  // The header lines go out once per name and writer, so write all samples of one name in a row.
  if (!typed_.count(name)) {
    typed_.emplace(std::string(name), true);
    text_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  }
  text_ += fmt::format("{}{} {}\n", name, RenderLabels(labels), Number(value));
}

MetricsRegistry& Metrics() {
  static MetricsRegistry* registry = new MetricsRegistry();  // lives to the end, for late writers
  return *registry;
}

// The caller must hold mu_. The kind given on the first call stays, so a name belongs to either
// Count or Observe. Bounds are copied once, and a later Describe no longer changes them for this
// family.
MetricsRegistry::Family& MetricsRegistry::FamilyOf(std::string_view name, bool histogram) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{}).first;
    it->second.histogram = histogram;
    if (histogram) {
      const auto b = bounds_.find(name);
      it->second.bounds = b == bounds_.end() ? kDefaultBounds : b->second;
    }
  }
  return it->second;
}

// Bounds must be ascending, since Observe stops at the first one that fits.
void MetricsRegistry::Describe(std::string_view name, std::string_view help, std::vector<double> bounds) {
  std::lock_guard<std::mutex> lock(mu_);
  help_[std::string(name)] = std::string(help);
  if (!bounds.empty()) bounds_[std::string(name)] = std::move(bounds);
}

// The labels are rendered before the lock: every answering thread counts
// each request, and holds the lock only for the map's update.
void MetricsRegistry::Count(std::string_view name, const MetricLabels& labels, double by) {
  const std::string key = RenderLabels(labels);
  std::lock_guard<std::mutex> lock(mu_);
  FamilyOf(name, false).counters[key] += by;
}

void MetricsRegistry::Observe(std::string_view name, const MetricLabels& labels, double seconds) {
  const std::string key = RenderLabels(labels);
  std::lock_guard<std::mutex> lock(mu_);
  Family& f = FamilyOf(name, true);
  Histogram& h = f.histograms[key];
  if (h.buckets.empty()) h.buckets.assign(f.bounds.size(), 0);
  // Bounds are inclusive: with the defaults, 0.03 goes to the 0.05 bucket alone. A value above the
  // last bound enters no bucket and shows only in count and sum.
  for (size_t i = 0; i < f.bounds.size(); ++i) {
    if (seconds <= f.bounds[i]) {
      ++h.buckets[i];
      break;
    }
  }
  ++h.count;
  h.sum += seconds;
}

double MetricsRegistry::Value(std::string_view name, const MetricLabels& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = families_.find(name);
  if (it == families_.end()) return 0;
  const std::string key = RenderLabels(labels);
  if (it->second.histogram) {
    const auto h = it->second.histograms.find(key);
    return h == it->second.histograms.end() ? 0 : static_cast<double>(h->second.count);
  }
  const auto c = it->second.counters.find(key);
  return c == it->second.counters.end() ? 0 : c->second;
}

HistogramSnapshot MetricsRegistry::HistogramOf(std::string_view name, const MetricLabels& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = families_.find(name);
  if (it == families_.end() || !it->second.histogram) return {};
  const auto h = it->second.histograms.find(RenderLabels(labels));
  if (h == it->second.histograms.end()) return {};
  return HistogramSnapshot{it->second.bounds, h->second.buckets, h->second.count, h->second.sum};
}

std::string MetricsRegistry::Render() const {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, f] : families_) {
      if (f.counters.empty() && f.histograms.empty()) continue;
      if (const auto h = help_.find(name); h != help_.end()) out += fmt::format("# HELP {} {}\n", name, h->second);
      out += fmt::format("# TYPE {} {}\n", name, f.histogram ? "histogram" : "counter");
      for (const auto& [labels, value] : f.counters) out += fmt::format("{}{} {}\n", name, labels, Number(value));
      for (const auto& [labels, h] : f.histograms) {
        // The format wants running totals: buckets 2, 1, 0 with a count of 4 print 2, 3, 3 and
        // then 4 for +Inf.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < f.bounds.size(); ++i) {
          cumulative += h.buckets[i];
          out += fmt::format("{}_bucket{} {}\n", name, WithLe(labels, Number(f.bounds[i])), cumulative);
        }
        out += fmt::format("{}_bucket{} {}\n", name, WithLe(labels, "+Inf"), h.count);
        out += fmt::format("{}_sum{} {}\n", name, labels, Number(h.sum));
        out += fmt::format("{}_count{} {}\n", name, labels, h.count);
      }
    }
  }
  return out;
}

}  // namespace trel
