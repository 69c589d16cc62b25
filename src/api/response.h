#pragma once
// The JSON envelope every handled request is answered with: HTTP 200 and
// {"code": ..., "data": ..., "message": ..., "msg": ...} in that key order.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

#include "api/http_fwd.h"

namespace trel {

// The error behind an error answer: a code and the underlying error.
class RspError {
 public:
  RspError(int code, trel::Error error) : code_(code), error_(std::move(error)) {}
  int Code() const { return code_; }
  // The underlying error's text.
  std::string Error() const { return error_.what(); }

 private:
  int code_;
  trel::Error error_;
};

RspError NewRspError(int code, trel::Error error);

namespace response {

// The code an error answer carries when the handler names none.
inline constexpr int kDefaultErrorCode = 10;

// The envelope as a JSON object, keys in order.
nlohmann::ordered_json Envelope(int code, const nlohmann::ordered_json& data, std::string_view message,
                                std::string_view msg);

// code 0, msg empty.
void Success(httplib::Response& res, std::string_view message, const nlohmann::ordered_json& data);
// The same with the data already written as JSON text (a route answered
// often builds it without the JSON library's objects).
void SuccessWithJson(httplib::Response& res, std::string_view message, std::string_view data_json);
// The error's code, its text as msg.
void Error(httplib::Response& res, const RspError& error, std::string_view message,
           const nlohmann::ordered_json& data);
// Success with `success_message` when `error` is absent; otherwise Error with
// the code (10 when `code` is 0) and `error_message`. The data goes out in
// both cases.
void ReturnResponseAuto(httplib::Response& res, const std::optional<trel::Error>& error, int code,
                        std::string_view success_message, std::string_view error_message,
                        const nlohmann::ordered_json& data);

}  // namespace response
}  // namespace trel
