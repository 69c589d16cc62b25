#pragma once
// A TCP port that nothing is bound to now, for a test server or service
// process to bind next. It lies below the kernel's range for outgoing
// connections, so no connection made meanwhile (the suite makes thousands)
// can take it as its local port before the server binds it; a port the
// kernel picks for port 0 comes from that very range.

namespace trel::testing {

int FreePort();

}  // namespace trel::testing
