/*
 * Talks to the install-test service: creates a task for a build, then polls it until every listed
 * package has ended. The calls share `taskId`, which KojiTaskCreate sets and KojiTaskInfo reads,
 * so creation has to come first.
 */
#include "checks/rpm_test/rpm_test_client.h"

#include <fmt/format.h>

#include "net/http_client.h"

namespace trel {

std::string Client::RequestUrl(std::string_view path) const {
  std::string url = urlBase;
  while (!url.empty() && url.back() == '/') url.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return url + "/" + std::string(path);
}

Result<ResBase> Client::Send(const std::string& method, const std::string& path, const std::string& body) const {
  // One attempt per call, so a creation is not sent twice from here; polls are repeated by the
  // loop in KojiTaskCreateAndWait.
  const HttpClient plain(HttpClient::Options{.attempt_timeout = request_limit_,
                                             .max_retries = 0,
                                             .note_on_stderr = false,
                                             .fail_on_status = false});
  Result<HttpResponse> answer = plain.Do({method, RequestUrl(path), {}, body});
  if (!answer) return Fail(answer.error());
  Result<ResBase> base = DecodeResBase(answer->body);
  if (!base) return base;
  // Both 0 and 200 count as success. The service's own words must stay in the error text, because
  // HookRpmTestCheckCheckRes searches it to recognise a package without configured tests.
  if (base->code != 0 && base->code != 200) {
    return Fail(fmt::format("[{}] ({}) {}", base->code, base->msg, base->message));
  }
  return base;
}

Result<std::string> Client::KojiTaskCreate(const std::string& link_koji_task, const std::string& tag) {
  Result<ResBase> answer =
      Send("POST", "/api/koji/task/create", EncodeParamKojiTaskCreate({.link_koji_task = link_koji_task, .tag = tag}));
  // A failed creation clears the id, so a later KojiTaskInfo cannot report on an earlier task.
  taskId = answer && answer->data.is_string() ? answer->data.get<std::string>() : std::string();
  if (!answer) return Fail(answer.error());
  return taskId;
}

Result<TaskInfoList> Client::KojiTaskInfo() {
  Result<ResBase> answer = Send("GET", "/api/koji/task/info?task_id=" + taskId, "");
  if (!answer) return Fail(answer.error());
  TaskInfoList list;
  if (Status bound = answer->ShouldBind(list); !bound) return Fail(bound.error());
  return list;
}

Result<TaskInfoList> Client::KojiTaskCreateAndWait(const std::string& link_koji_task, const std::string& tag,
                                                   const std::function<void()>& wait,
                                                   std::chrono::nanoseconds limit) {
  if (Result<std::string> created = KojiTaskCreate(link_koji_task, tag); !created) return Fail(created.error());
  // The limit starts after the creation, whose own time is not counted.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return Fail("任务已超时");
    Result<TaskInfoList> list = KojiTaskInfo();
    // A failed poll does not end the wait: it is tried again until the deadline, and then only the
    // time-out is reported.
    if (list) {
      bool all_ended = true;
      // A null or empty list has nothing left to wait for and is returned at once.
      if (*list) {
        for (const TaskInfo& task : **list) all_ended = all_ended && task.Finished();
      }
      if (all_ended) return list;
    }
    // The callback has to do the sleeping; the loop has no pause of its own.
    wait();
  }
}

}  // namespace trel
