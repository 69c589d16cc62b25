#pragma once
// The service's figures in the Prometheus text exposition format. Counters
// and histograms live in one process-wide registry and are written where the
// event happens; gauges that mirror state held elsewhere (queues, the pool)
// are written at scrape time with a MetricsWriter.
//
//   Metrics().Count("trel_hook_check_verdicts_total", {{"check", id}, {"result", text}});
//   Metrics().Observe("trel_hook_check_duration_seconds", {{"check", id}}, 1.25);
//   MetricsWriter w; w.Gauge("trel_hook_step1_queue", {}, 3);
//   std::string text = Metrics().Render() + w.text();

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trel {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// One histogram's observations so far.
struct HistogramSnapshot {
  std::vector<double> bounds;     // upper bounds in seconds
  std::vector<uint64_t> buckets;  // per bound, not cumulative (those above the last bound: count less their sum)
  uint64_t count = 0;
  double sum = 0;
};

// Gauge samples written at scrape time.
class MetricsWriter {
 public:
  void Gauge(std::string_view name, std::string_view help, const MetricLabels& labels, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::map<std::string, bool, std::less<>> typed_;
};

class MetricsRegistry {
 public:
  // Gives a family its help text (and, for a histogram, its upper bounds in
  // seconds, used when its first observation comes). Families used without
  // one have no help line and the default bounds.
  void Describe(std::string_view name, std::string_view help, std::vector<double> bounds = {});
  void Count(std::string_view name, const MetricLabels& labels, double by = 1);
  void Observe(std::string_view name, const MetricLabels& labels, double seconds);

  std::string Render() const;
  // A counter's value, or a histogram's count of observations (0 when unseen).
  double Value(std::string_view name, const MetricLabels& labels) const;
  // A histogram's observations (count 0 and no bounds when unseen).
  HistogramSnapshot HistogramOf(std::string_view name, const MetricLabels& labels) const;

 private:
  struct Histogram {
    std::vector<uint64_t> buckets;  // per upper bound, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  struct Family {
    bool histogram = false;
    std::vector<double> bounds;
    std::map<std::string, double> counters;       // by rendered labels
    std::map<std::string, Histogram> histograms;  // by rendered labels
  };
  Family& FamilyOf(std::string_view name, bool histogram);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::map<std::string, std::string, std::less<>> help_;
  std::map<std::string, std::vector<double>, std::less<>> bounds_;
};

MetricsRegistry& Metrics();

// `{a="x",b="y"}` with the exposition format's escapes; "" without labels.
std::string RenderLabels(const MetricLabels& labels);

}  // namespace trel
