/*
 * Overlays the positive server settings on the ClientLimits defaults; limits not set here, such as
 * workers, keep theirs.
 */
#include "api/client_limits.h"

#include "core/settings.h"

namespace trel {

ClientLimits ClientLimitsFrom(const ServerSettings& server) {
  ClientLimits limits;
  // Seconds widen to milliseconds: 30 is stored as 30000.
  if (server.REQUEST_HEADER_TIMEOUT > 0) limits.header_timeout = std::chrono::seconds(server.REQUEST_HEADER_TIMEOUT);
  if (server.REQUEST_BODY_TIMEOUT > 0) limits.body_grace = std::chrono::seconds(server.REQUEST_BODY_TIMEOUT);
  // Testing for above zero first also keeps a negative setting from turning into a huge size_t.
  if (server.REQUEST_BODY_MIN_RATE > 0) limits.body_min_rate = static_cast<size_t>(server.REQUEST_BODY_MIN_RATE);
  if (server.MAX_CONNS_PER_CLIENT > 0) {
    limits.max_connections_per_client = static_cast<size_t>(server.MAX_CONNS_PER_CLIENT);
  }
  if (server.MAX_BODY_BYTES > 0) limits.max_body_bytes = static_cast<size_t>(server.MAX_BODY_BYTES);
  if (server.UPLOAD_WORKERS > 0) limits.upload_workers = static_cast<size_t>(server.UPLOAD_WORKERS);
  return limits;
}

}  // namespace trel
