#pragma once
// A stand-in for the compatibility-report service on 127.0.0.1, scripted per
// test: the create answer, the status answers in order (the last one
// repeats), the cancel answer and the report files' answers in order, each
// optionally slow. It
// records every request it gets with the key it carried.

#include <chrono>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/loopback.h"

namespace trel::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class CompatService {
 public:
  struct Request {
    std::string method, path, key, body;
  };

  CompatService()
      : server_([this](httplib::Server& s) {
          s.Post("/api/v1/task/create", [this](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, Take([&] { return create; }));
          });
          s.Get(R"(/api/v1/task/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, Take([&] {
                    const size_t i = std::min(polls_, status.size() - 1);
                    ++polls_;
                    return status.empty() ? Answer{404, ""} : status[i];
                  }));
          });
          s.Delete(R"(/api/v1/task/kill/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, Take([&] { return kill; }));
          });
          s.Get(R"(/api/v1/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            Serve(req, res, Take([&] {
                    const auto it = files.find(req.matches[1]);
                    if (it == files.end() || it->second.empty()) return Answer{404, "404 page not found"};
                    const size_t i = std::min(fetches_[it->first]++, it->second.size() - 1);
                    return it->second[i];
                  }));
          });
        }) {}

  std::string Url() const { return server_.Url(); }

  // The script; set before the check runs.
  Answer create{200, R"({"code":0,"data":{"id":"T-1"},"msg":"ok"})"};
  std::vector<Answer> status;
  Answer kill{200, "{}"};
  // By the name after /api/v1/files/: the answers to its fetches in order,
  // the last one repeating.
  std::map<std::string, std::vector<Answer>> files;

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Request> RequestsTo(const std::string& prefix) const {
    std::vector<Request> out;
    for (const Request& r : Requests()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

 private:
  template <typename F>
  Answer Take(F&& pick) {
    std::lock_guard lock(mu_);
    return pick();
  }
  void Serve(const httplib::Request& req, httplib::Response& res, const Answer& answer) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.path, req.get_param_value("key"), req.body});
    }
    if (answer.delay.count()) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }

  mutable std::mutex mu_;
  std::vector<Request> requests_;
  size_t polls_ = 0;
  std::map<std::string, size_t> fetches_;
  LoopbackServer server_;  // last: stopped (and its handlers joined) first
};

}  // namespace trel::testing
