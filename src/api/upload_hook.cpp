#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "api/handlers.h"
#include "api/response.h"
#include "api/snowflake.h"
#include "api/upload_form.h"
#include "core/paths.h"
#include "pipeline/services.h"
#include "pkg/rand_str.h"
#include "store/hook_task.h"

namespace trel {
namespace {

constexpr int kErrorCode = 10;

// Every piece between commas, empty ones included.
std::vector<std::string> SplitAtEveryComma(const std::string& text) {
  // Always returns at least one piece: "a,,b" gives "a", "" and "b", "a," gives "a" and "", and an
  // empty text gives one empty piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    if (comma == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

HookTaskList UploadedRow(int64_t xflow_id, const UploadRequest& form, const std::string& name,
                         const std::string& hook_id) {
  // Read once so that both timestamps of a new row are equal.
  const auto now = HookTaskList::Clock::now();
  HookTaskList row;
  // Each row gets its own TaskId, while rows of one upload share the XflowId.
  row.TaskId = CreateRandStr(10);
  row.Status = kStatusReady;
  row.XflowType = "tmphook";
  row.TagAction = "add";
  row.XflowId = xflow_id;
  row.HookId = hook_id;
  row.KojiAddr = form.KojiURL;
  row.TagKoji = form.KojiURL;
  row.Tag = form.Tag;
  row.SrpmName = name;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return row;
}

UploadLimits LimitsOf(const ServerSettings& server) {
  UploadLimits limits;  // a setting of 0 or less keeps the default
  if (server.MAX_UPLOAD_BYTES > 0) limits.max_body_bytes = static_cast<uint64_t>(server.MAX_UPLOAD_BYTES);
  if (server.MAX_TYPE_PIECES > 0) limits.max_type_pieces = static_cast<size_t>(server.MAX_TYPE_PIECES);
  return limits;
}

// The hook directory of an upload none of whose rows could be written:
// nothing would ever read or clean it, so it goes with its file.
void RemoveUnclaimedUpload(int64_t id) {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and the result is ignored: the
  // client is still told about the failed insert.
  std::filesystem::remove_all(Paths::HookDir(id), ec);
}

}  // namespace

void UploadHook(Services& services, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
  UploadRequest form;
  bool body_refused = false;
  if (Status bound = BindUploadRequest(req, reader, Paths::UploadSpoolDir(services.settings.cluster.INSTANCE_ID), LimitsOf(services.settings.server), form,
                                       body_refused);
      !bound) {
    // The unread rest of a refused body must not be read as the next request.
    if (body_refused) res.set_header("Connection", "close");
    response::ReturnResponseAuto(res, bound.error(), kErrorCode, "", "参数解析失败", nullptr);
    return;
  }

  const int64_t id = GenID();
  const std::string name = LastPathElement(form.File->ClientName(), true);
  if (Status saved = form.File->MoveTo(Paths::HookDir(id), name); !saved) {
    const Error err(fmt::format("save {} file failed, err: {}", form.File->BaseName(), saved.error().what()));
    response::ReturnResponseAuto(res, err, kErrorCode, "", "文件保存上传失败", nullptr);
    return;
  }

  std::optional<Error> failure;
  size_t inserted = 0;
  for (const std::string& hook_id : SplitAtEveryComma(form.Type)) {
    if (!InsertHookTask(*services.db, UploadedRow(id, form, name, hook_id))) {
      failure = Error(fmt::format("insert hook task failed, rpm: {}, hook_id :{}", name, hook_id));
      break;
    }
    ++inserted;
  }
  if (inserted == 0) RemoveUnclaimedUpload(id);
  response::ReturnResponseAuto(res, failure, kErrorCode, "成功", "任务上传失败", std::to_string(id));
}

}  // namespace trel
