#include "api/cors.h"

#include <algorithm>

#include <httplib.h>

namespace trel {
namespace {

void SetHeader(httplib::Response& res, const std::string& key, const std::string& value) {
  // set_header adds to a multimap, so without the erase a second run would send the header twice.
  res.headers.erase(key);
  res.set_header(key, value);
}

}  // namespace

bool AllowedOrigins::Allows(const std::string& origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

bool Cors(const httplib::Request& req, httplib::Response& res, const AllowedOrigins& origins) {
  // Run again on the same answer (the /hook group adds it a second time),
  // it finds its headers set: the last one it sets tells.
  if (res.has_header("Access-Control-Max-Age")) return req.method == "OPTIONS";
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origins.Allows(origin)) SetHeader(res, "Access-Control-Allow-Origin", origin);
  }
  SetHeader(res, "Access-Control-Allow-Methods", "POST, GET, PUT, DELETE, OPTIONS");
  SetHeader(res, "Access-Control-Allow-Headers",
            "Content-Type, cb, withcredentials, Content-Length, Access-Token, Authorization");
  SetHeader(res, "Access-Control-Expose-Headers", "Access-Control-Allow-Headers, Token");
  SetHeader(res, "Access-Control-Allow-Credentials", "true");
  SetHeader(res, "Access-Control-Max-Age", "86400");
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.body.clear();
    return true;
  }
  return false;
}

}  // namespace trel
