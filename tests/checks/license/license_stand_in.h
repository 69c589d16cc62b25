#pragma once
// A stand-in for the licence-scanning service on 127.0.0.1, scripted per
// case: each route answers from its own list of answers in order (the last
// one repeats), optionally after a delay. It records what the service sent:
// the Access-Token of every request, and of every upload its form parts in
// order. Upload bodies are read as they stream in and never held whole: a
// file part keeps its byte count, a checksum and at most its first 1 MiB.
// Uploads may be read slowly, or stop being read, as a slow or stalled link
// would have it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/loopback.h"

namespace trel::testing {

struct StandInAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct RecordedUpload {
  std::string token;                      // Access-Token
  std::string content_type;
  std::vector<std::string> part_names;    // in the order sent
  std::vector<std::string> field_values;  // one per part ("" for the file)
  std::string file_name;
  uint64_t file_bytes = 0;
  uint64_t file_sum = 1469598103934665603ull;  // FNV-1a of the file part
  std::string file_head;                   // first 1 MiB of the file part
};

inline uint64_t Fnv1a(uint64_t sum, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    sum ^= static_cast<unsigned char>(data[i]);
    sum *= 1099511628211ull;
  }
  return sum;
}

class LicenseStandIn {
 public:
  LicenseStandIn()
      : server_([this](httplib::Server& s) {
          s.Post("/passive_scan/package_scan", [this](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
            RecordedUpload up;
            up.token = req.get_header_value("Access-Token");
            up.content_type = req.get_header_value("Content-Type");
            bool in_file = false;
            const auto start = std::chrono::steady_clock::now();
            uint64_t body_bytes = 0;
            reader(
                [&](const httplib::MultipartFormData& part) {
                  up.part_names.push_back(part.name);
                  up.field_values.emplace_back();
                  in_file = !part.filename.empty();
                  if (in_file) up.file_name = part.filename;
                  return true;
                },
                [&](const char* data, size_t n) {
                  body_bytes += n;
                  if (!Pace(start, body_bytes)) return false;
                  if (!in_file) {
                    up.field_values.back().append(data, n);
                    return true;
                  }
                  up.file_bytes += n;
                  up.file_sum = Fnv1a(up.file_sum, data, n);
                  if (up.file_head.size() < (1u << 20)) {
                    up.file_head.append(data, std::min(n, (1u << 20) - up.file_head.size()));
                  }
                  return true;
                });
            Answer(uploads_answers_, upload_calls_, up, res);
          });
          s.Get(R"(/package_result/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lock(mu_);
              result_tokens_.push_back(req.get_header_value("Access-Token"));
              result_jobs_.push_back(req.matches[1]);
            }
            Reply(result_answers_, result_calls_, res);
          });
          s.Get(R"(/report/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard lock(mu_);
              report_tokens_.push_back(req.get_header_value("Access-Token"));
            }
            Reply(report_answers_, report_calls_, res);
          });
        }) {}

  ~LicenseStandIn() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }

  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  // Uploads read slowly, as over a slow link: the first `slow_bytes` of each
  // body over `slow_time`, the rest at once.
  void PaceUploads(uint64_t slow_bytes, std::chrono::nanoseconds slow_time) {
    std::lock_guard lock(mu_);
    slow_bytes_ = slow_bytes;
    slow_time_ = slow_time;
  }
  // Uploads stop being read after `bytes` until the stand-in goes.
  void StallUploadsAfter(uint64_t bytes) {
    std::lock_guard lock(mu_);
    stall_after_ = bytes;
    slow_bytes_ = 0;
  }

  void ScriptUpload(std::vector<StandInAnswer> answers) { Script(uploads_answers_, upload_calls_, answers); }
  void ScriptResult(std::vector<StandInAnswer> answers) { Script(result_answers_, result_calls_, answers); }
  void ScriptReport(std::vector<StandInAnswer> answers) { Script(report_answers_, report_calls_, answers); }

  std::vector<RecordedUpload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::string> result_tokens() const {
    std::lock_guard lock(mu_);
    return result_tokens_;
  }
  std::vector<std::string> result_jobs() const {
    std::lock_guard lock(mu_);
    return result_jobs_;
  }
  std::vector<std::string> report_tokens() const {
    std::lock_guard lock(mu_);
    return report_tokens_;
  }

 private:
  void Script(std::vector<StandInAnswer>& to, size_t& calls, std::vector<StandInAnswer>& answers) {
    std::lock_guard lock(mu_);
    to = std::move(answers);
    calls = 0;
  }
  StandInAnswer Next(std::vector<StandInAnswer>& answers, size_t& calls) {
    std::lock_guard lock(mu_);
    if (answers.empty()) return {404, "", {}};
    return answers[std::min(calls++, answers.size() - 1)];
  }
  void Reply(std::vector<StandInAnswer>& answers, size_t& calls, httplib::Response& res) {
    const StandInAnswer a = Next(answers, calls);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }
  void Answer(std::vector<StandInAnswer>& answers, size_t& calls, RecordedUpload& up, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(up));
    }
    Reply(answers, calls, res);
  }

  // Holds the upload's reading back as scripted; false once it stalled.
  bool Pace(std::chrono::steady_clock::time_point start, uint64_t got) {
    std::unique_lock lock(mu_);
    if (got < slow_bytes_) {
      const auto until = start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     slow_time_ * (static_cast<double>(got) / static_cast<double>(slow_bytes_)));
      lock.unlock();
      std::this_thread::sleep_until(until);
      return true;
    }
    if (got < stall_after_) return true;
    released_cv_.wait(lock, [&] { return released_; });
    return false;
  }

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  uint64_t slow_bytes_ = 0;
  std::chrono::nanoseconds slow_time_{0};
  uint64_t stall_after_ = UINT64_MAX;
  std::vector<StandInAnswer> uploads_answers_, result_answers_, report_answers_;
  size_t upload_calls_ = 0, result_calls_ = 0, report_calls_ = 0;
  std::vector<RecordedUpload> uploads_;
  std::vector<std::string> result_tokens_, result_jobs_, report_tokens_;
  LoopbackServer server_;  // last: stops before the records go
};

}  // namespace trel::testing
