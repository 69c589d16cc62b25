#include "api/response.h"

#include <httplib.h>

#include "api/json_text.h"

namespace trel {

RspError NewRspError(int code, trel::Error error) { return RspError(code, std::move(error)); }

namespace response {
namespace {

void Send(httplib::Response& res, const nlohmann::ordered_json& body) {
  res.status = 200;
  // Bytes that are not UTF-8 (a client's file name, say) become U+FFFD
  // instead of failing the answer.
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

}  // namespace

nlohmann::ordered_json Envelope(int code, const nlohmann::ordered_json& data, std::string_view message,
                                std::string_view msg) {
  // Starts as an empty object, and ordered_json keeps insertion order, so the order of these
  // assignments is the key order on the wire.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["data"] = data;
  body["message"] = std::string(message);
  body["msg"] = std::string(msg);
  return body;
}

void Success(httplib::Response& res, std::string_view message, const nlohmann::ordered_json& data) {
  Send(res, Envelope(0, data, message, ""));
}

void SuccessWithJson(httplib::Response& res, std::string_view message, std::string_view data_json) {
  std::string body;
  body.reserve(data_json.size() + message.size() + 48);
  body += R"({"code":0,"data":)";
  body += data_json;
  body += R"(,"message":)";
  AppendJsonString(body, message);
  body += R"(,"msg":""})";
  res.status = 200;
  res.body = std::move(body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json; charset=utf-8");
}

void Error(httplib::Response& res, const RspError& error, std::string_view message,
           const nlohmann::ordered_json& data) {
  Send(res, Envelope(error.Code(), data, message, error.Error()));
}

void ReturnResponseAuto(httplib::Response& res, const std::optional<trel::Error>& error, int code,
                        std::string_view success_message, std::string_view error_message,
                        const nlohmann::ordered_json& data) {
  if (!error) {
    Success(res, success_message, data);
    return;
  }
  // A code of 0 would read as success in the envelope, so it is replaced here: 0 goes out as 10,
  // while 7 stays 7.
  Error(res, NewRspError(code == 0 ? kDefaultErrorCode : code, *error), error_message, data);
}

}  // namespace response
}  // namespace trel
