/*
 * Builds a text from a generator seeded afresh on each call; zero or a negative length gives empty
 * text.
 */
#include "pkg/rand_str.h"

#include <chrono>
#include <random>

namespace trel {

std::string CreateRandStr(int n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (n <= 0) return {};
  const auto seed = std::chrono::system_clock::now().time_since_epoch().count();
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  // Both bounds are inclusive, covering the 62 characters without the closing null.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(static_cast<size_t>(n), ' ');
  for (char& c : out) c = kAlphabet[pick(gen)];
  return out;
}

}  // namespace trel
