/*
 * Parses "@every" schedules and starts their jobs from one timer thread. Add turns the text into
 * whole seconds and stores an entry with its next run; Loop sleeps until the earliest one, moves
 * each due entry on and has Launch start its job on a thread of runs_. mutex_ guards the entries
 * and the running flags, and changes to either signal wake_ so that Loop looks again. Stop ends
 * the timer before it waits for the runs, so no new run can start behind that wait.
 */
#include "pipeline/scheduler.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "core/logger.h"

namespace trel {
namespace {

// 2^63 ns, one more than int64_t can hold. Magnitudes up to this value pass the loop because the
// most negative duration needs it; a positive result of this size is refused at the end.
constexpr uint64_t kMaxDuration = uint64_t{1} << 63;

Error InvalidDuration(std::string_view orig) { return Error(fmt::format("time: invalid duration \"{}\"", orig)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, 0 for an unknown one. Microseconds have three spellings: "us", and the
// UTF-8 forms with the micro sign and with the Greek mu.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; with the sign already removed, "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying: the largest v let through gives at most 2^63 + 1 after the
      // next digit, which still fits uint64_t, so the check below sees the true value.
      if (v > (kMaxDuration - 1) / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxDuration) return Fail(InvalidDuration(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits beyond the precision of f are still consumed, or they would be taken for the
        // unit, but they no longer change the value.
        if (overflow) continue;
        if (f > (kMaxDuration - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxDuration) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return Fail(InvalidDuration(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Error(fmt::format("time: missing unit in duration \"{}\"", orig)));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return Fail(Error(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit_text, orig)));
    }
    if (v > kMaxDuration / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, so 5 * (1000000000 / 10) adds
      // 500000000 ns. The cast drops any part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDuration) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMaxDuration) return Fail(InvalidDuration(orig));
  }
  // Negates without ever forming +2^63, which int64_t lacks: a total of 5 gives -4 - 1 = -5, and
  // 2^63 gives the lowest int64_t.
  if (neg) return std::chrono::nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMaxDuration - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

Result<std::chrono::seconds> ParseEverySchedule(std::string_view spec) {
  constexpr std::string_view kEvery = "@every ";
  if (spec.substr(0, kEvery.size()) != kEvery) {
    return Fail(fmt::format("unsupported schedule \"{}\": only \"@every <duration>\"", spec));
  }
  Result<std::chrono::nanoseconds> d = ParseDuration(spec.substr(kEvery.size()));
  if (!d) return Fail(Wrap(fmt::format("failed to parse duration {}: ", spec), d.error()));
  auto interval = std::chrono::duration_cast<std::chrono::seconds>(*d);  // rounds toward zero
  // "@every 1500ms" has become 1 s above; "@every 500ms" has become 0 and is raised to 1 s here,
  // as is a negative duration.
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  return interval;
}

// ---- Scheduler ---------------------------------------------------------------

namespace {

// The next run: one interval after `now`, on a whole second of the clock.
Scheduler::Clock::time_point NextRun(Scheduler::Clock::time_point now, std::chrono::seconds interval) {
  // At 10.7 s with an interval of 30 s this gives 40.0 s, so the wait is up to a second shorter
  // than the interval.
  return std::chrono::floor<std::chrono::seconds>(now) + interval;
}

}  // namespace

Scheduler::Scheduler() = default;

Scheduler::~Scheduler() { Stop(); }

Result<Scheduler::EntryId> Scheduler::Add(std::string_view spec, std::function<void()> job) {
  Result<std::chrono::seconds> interval = ParseEverySchedule(spec);
  if (!interval) return Fail(interval.error());
  std::lock_guard lock(mutex_);
  const EntryId id = ++last_id_;
  entries_[id] = Entry{*interval, std::move(job), NextRun(Clock::now(), *interval)};
  // The new entry may be due before the moment Loop is sleeping towards, so Loop has to work out
  // its deadline again.
  wake_.notify_all();
  return id;
}

void Scheduler::Remove(EntryId id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
  wake_.notify_all();
}

size_t Scheduler::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void Scheduler::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  timer_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    wake_.notify_all();
  }
  // Joined without mutex_, which Loop must take again to leave its wait. running_ stays true until
  // the join is done, so a Start in between does not replace a live timer_.
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  runs_.JoinAll();
}

void Scheduler::Loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    Clock::time_point earliest = Clock::time_point::max();
    for (const auto& [id, e] : entries_) earliest = std::min(earliest, e.next);
    // With no entries there is no deadline to wait for; Add or Stop ends this wait.
    if (earliest == Clock::time_point::max()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, earliest);
    }
    if (stopping_) break;
    const auto now = Clock::now();
    for (auto& [id, e] : entries_) {
      // A wake-up may come from Add, Remove or nothing at all, so each entry is checked against
      // the clock.
      if (e.next > now) continue;
      // Counted from now and not from the missed time: an entry of 10 s due at 100 but reached at
      // 135 runs once and is next due at 145.
      e.next = NextRun(now, e.interval);
      Launch(e.job);
    }
  }
}

void Scheduler::Launch(const std::function<void()>& job) {
  try {
    // The run gets its own copy of the job, so Remove can erase the entry meanwhile. An exception
    // leaving the thread would end the process, hence the inner catches; the outer one keeps a
    // failed thread start from ending Loop.
    runs_.Start([job] {
      try {
        job();
      } catch (const std::exception& e) {
        TLOG_ERROR("{}", Line("scheduled job failed:", e.what()));
      } catch (...) {
        TLOG_ERROR("{}", Line("scheduled job failed"));
      }
    });
  } catch (const std::exception& e) {
    TLOG_ERROR("{}", Line("scheduled job not started:", e.what()));
  }
}

Scheduler& GetCronObj() {
  static Scheduler* scheduler = [] {
    // Never deleted, so no destructor waits for running jobs at process exit.
    auto* s = new Scheduler();  // lives as long as the process
    s->Start();
    return s;
  }();
  return *scheduler;
}

int AddCronFunc(const std::string& spec, std::function<void()> job) {
  Result<Scheduler::EntryId> id = GetCronObj().Add(spec, std::move(job));
  // Entry ids start at 1, which leaves 0 free to mean failure.
  return id ? *id : 0;
}

void RemoveCronFunc(int id) { GetCronObj().Remove(id); }

}  // namespace trel
