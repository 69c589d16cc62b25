/*
 * Measures how loaded each build farm is and keeps the figures in a table that threads can share.
 * GetKojiPlatformStats fetches the host list of one hub at a time; ReadyHostLoads turns each
 * fitting line into a ratio through CalculateUsage, and CalculateAverage reduces the ratios to the
 * one number stored under the hub's address. Readers take the lock shared and get copies.
 * LoadKeyOf cuts a full address down to the form of a table key, and ShortestDecimal turns a load
 * into text for the log.
 */
#include "pipeline/koji_load.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/logger.h"
#include "koji/host_list.h"
#include "pkg/koji_addr.h"
#include "store/koji.h"

namespace trel {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces are views into s, so the text behind it must outlive them. Runs of blanks count as
// one separator and trailing blanks add no empty field.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A 64-bit float as the service has always read one: decimal or exponent
// form, an optional sign, "inf"/"nan" spellings; nothing else in the text.
Result<double> ParseFloat(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is dropped here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so 1.5x is a syntax error. This test comes before the range
  // test: 1e999 is out of range, but 1e999x is invalid syntax.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
      (!digits.empty() && digits.front() == '+')) {
    return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", text));
  }
  return value;
}

}  // namespace

void KojiLoadTable::Store(const std::string& hub, double load) {
  std::unique_lock lock(mutex_);
  loads_[hub] = load;
}

std::optional<double> KojiLoadTable::Load(const std::string& hub) const {
  std::shared_lock lock(mutex_);
  auto it = loads_.find(hub);
  if (it == loads_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, double>> KojiLoadTable::Entries() const {
  std::shared_lock lock(mutex_);
  return {loads_.begin(), loads_.end()};
}

Result<double> CalculateUsage(std::string_view load_cap) {
  const size_t slash = load_cap.find('/');
  // Exactly one slash is allowed: 1/2/3 is refused here, while 1/ passes and fails later on its
  // empty capacity.
  if (slash == std::string_view::npos || load_cap.find('/', slash + 1) != std::string_view::npos) {
    return Fail("invalid Load/Cap format");
  }
  Result<double> load = ParseFloat(load_cap.substr(0, slash));
  if (!load) return Fail(Wrap("failed to parse Load: ", load.error()));
  Result<double> cap = ParseFloat(load_cap.substr(slash + 1));
  if (!cap) return Fail(Wrap("failed to parse Cap: ", cap.error()));
  if (*cap <= 0) return Fail("capacity must be positive");
  return *load / *cap;
}

Result<double> CalculateAverage(const std::vector<double>& values) {
  if (values.empty()) return Fail("切片为空，无法计算平均数");
  double sum = 0;
  for (double v : values) sum += v;
  const double average = sum / static_cast<double>(values.size());
  // A single NaN or infinite value spoils the whole sum; this test keeps such a result from
  // reaching the table.
  if (std::isnan(average) || std::isinf(average)) return Fail("计算结果无效（NaN 或 Inf）");
  return average;
}

std::vector<double> ReadyHostLoads(std::string_view output) {
  constexpr size_t kMaxLine = 64 * 1024 - 1;
  std::vector<double> loads;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view raw = output.substr(pos, end - pos);
    pos = end + 1;
    // The limit applies to the raw line, blanks included but not the newline: 65535 bytes pass,
    // 65536 end the reading.
    if (raw.size() > kMaxLine) break;  // the reader gives up here; earlier lines count
    std::string_view line = Trim(raw);
    if (line.empty() || line.find("build") == std::string_view::npos) continue;
    const auto fields = Fields(line);
    // A line such as "build1 Y Y 1.50/4.00 x86_64" passes, and its fourth field adds 0.375.
    if (fields.size() < 5 || fields[2] != "Y") continue;
    if (Result<double> usage = CalculateUsage(fields[3])) loads.push_back(*usage);
  }
  return loads;
}

void GetKojiPlatformStats(const KojiSettings& koji, Db& db, KojiLoadTable& table) {
  Result<std::vector<std::string>> hubs = GetKojiAddrList(db, koji.EXCLUDED_PLATFORM_ADDR);
  if (!hubs) {
    TLOG_ERROR("failed to get koji platform list: {}", hubs.error());
    return;
  }
  for (std::string key : *hubs) {
    // The test for an empty setting is needed because find("") matches every address, which would
    // send all hubs through the replacement.
    if (!koji.KOJI_INNER_ADDR.empty() && key.find(koji.KOJI_INNER_ADDR) != std::string::npos) {
      key = ReplaceKojiAddr(koji, key);
    }
    Result<std::string> output = KojiListHosts(key);
    if (!output) {
      // The hubs after this one keep their values until the next run.
      TLOG_ERROR("failed to get koji platform list: {}", output.error());
      return;
    }
    // The key is the address after any replacement, so lookups must use that form. A hub without a
    // usable host is stored as 0.0, which replaces its earlier value.
    const Result<double> average = CalculateAverage(ReadyHostLoads(*output));
    table.Store(key, average ? *average : 0.0);
  }
}

std::string ShortestDecimal(double value) {
  // NaN and infinity have no exponent, so they must leave before the search for 'e' and std::stoi,
  // which would throw.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back the same, in exponent form first, to
  // learn the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  // Exponents from -4 to 5 print in plain form: 100000 stays as it is, while 1000000 gives 1e+06.
  // This range also keeps the plain text well within buf.
  if (value == 0 || (exponent >= -4 && exponent < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return text;
}

Result<std::string> LoadKeyOf(std::string_view address) {
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f) {
      return Fail(fmt::format("parse \"{}\": net/url: invalid control character in URL", address));
    }
  }
  std::string scheme;
  std::string_view rest = address;
  // scheme: a letter, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return Fail(fmt::format("parse \"{}\": missing protocol scheme", address));
      scheme = std::string(address.substr(0, i));
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = address.substr(i + 1);
    }
    break;
  }
  std::string host;
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    // A port must be digits.
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // A colon inside brackets belongs to an IPv6 host: [::1] has no port, [::1]:80 has port 80.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      const std::string_view port = authority.substr(colon + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return Fail(fmt::format("parse \"{}\": invalid port \"{}\" after host", address, authority.substr(colon)));
        }
      }
    }
    host = std::string(authority);
  }
  return scheme + "://" + host;
}

}  // namespace trel
