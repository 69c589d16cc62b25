#include "core/histogram_quantile.h"

namespace trel {

std::optional<double> HistogramQuantile(const HistogramSnapshot& h, double q) {
  if (h.count == 0 || !(q >= 0 && q <= 1)) return std::nullopt;
  const double rank = q * static_cast<double>(h.count);
  double below = 0;  // observations in the buckets before this one
  double lower = 0;  // this bucket's lower bound
  for (size_t i = 0; i < h.bounds.size() && i < h.buckets.size(); ++i) {
    const double in = static_cast<double>(h.buckets[i]);
    if (in > 0 && below + in >= rank) return lower + (h.bounds[i] - lower) * ((rank - below) / in);
    below += in;
    lower = h.bounds[i];
  }
  // Above the last bound: nothing tells how far above.
  return h.bounds.empty() ? std::nullopt : std::optional<double>(h.bounds.back());
}

}  // namespace trel
