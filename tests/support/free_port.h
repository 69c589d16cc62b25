#pragma once
// A TCP port on 127.0.0.1 that nothing listens on now (the kernel's pick),
// for a test server or service process to bind next.

namespace trel::testing {

int FreePort();

}  // namespace trel::testing
