#pragma once
// A quantile of a histogram's observations, estimated from its buckets the
// way Prometheus' histogram_quantile does: linear within the bucket that
// holds the rank (the first bucket starts at 0); a rank above the last bound
// gives the last bound.
//
//   HistogramQuantile(Metrics().HistogramOf("trel_hook_check_duration_seconds", {{"check", id}}), 0.95)

#include <optional>

#include "core/metrics.h"

namespace trel {

// nullopt when there are no observations or `q` is outside [0, 1].
std::optional<double> HistogramQuantile(const HistogramSnapshot& h, double q);

}  // namespace trel
