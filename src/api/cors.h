#pragma once
// Cross-origin answers for browser clients.

#include <string>
#include <vector>

#include "api/http_fwd.h"

namespace trel {

// The origins of server.ALLOW_ORIGINS; an origin is allowed when it equals
// one entry exactly.
class AllowedOrigins {
 public:
  explicit AllowedOrigins(std::vector<std::string> origins) : origins_(std::move(origins)) {}
  bool Allows(const std::string& origin) const;

 private:
  std::vector<std::string> origins_;
};

// Sets the CORS headers (Access-Control-Allow-Origin only for an allowed
// Origin). For OPTIONS it answers 204 with no body and returns true: the
// request is finished and no handler runs. Otherwise returns false.
// Running it twice on one response leaves each header once.
bool Cors(const httplib::Request& req, httplib::Response& res, const AllowedOrigins& origins);

}  // namespace trel
