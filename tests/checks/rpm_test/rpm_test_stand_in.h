#pragma once
// A stand-in for the install-test service on 127.0.0.1, scripted per case:
// the create and the state route each answer from their own list of answers
// in order (the last one repeats), optionally after a delay. It records every
// request: path with query, content type and body.

#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "../license/license_stand_in.h"  // StandInAnswer
#include "support/loopback.h"

namespace trel::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string content_type;
  std::string body;
};

class RpmTestStandIn {
 public:
  // Routes under `prefix` (e.g. "/svc"), so a base URL with a path can be tried.
  explicit RpmTestStandIn(const std::string& prefix = "")
      : server_([this, prefix](httplib::Server& s) {
          s.Post(prefix + "/api/koji/task/create", [this](const httplib::Request& req, httplib::Response& res) {
            Reply(req, create_, create_calls_, res);
          });
          s.Get(prefix + "/api/koji/task/info", [this](const httplib::Request& req, httplib::Response& res) {
            Reply(req, info_, info_calls_, res);
          });
        }) {}

  std::string Url(const std::string& path = "") const { return server_.Url(path); }

  void ScriptCreate(std::vector<StandInAnswer> answers) {
    std::lock_guard lock(mu_);
    create_ = std::move(answers);
    create_calls_ = 0;
  }
  void ScriptInfo(std::vector<StandInAnswer> answers) {
    std::lock_guard lock(mu_);
    info_ = std::move(answers);
    info_calls_ = 0;
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Reply(const httplib::Request& req, std::vector<StandInAnswer>& answers, size_t& calls,
             httplib::Response& res) {
    StandInAnswer a{404, "", {}};
    {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.get_header_value("Content-Type"), req.body});
      if (!answers.empty()) a = answers[std::min(calls++, answers.size() - 1)];
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  }

  mutable std::mutex mu_;
  std::vector<StandInAnswer> create_, info_;
  size_t create_calls_ = 0, info_calls_ = 0;
  std::vector<RecordedRequest> requests_;
  LoopbackServer server_;
};

}  // namespace trel::testing
