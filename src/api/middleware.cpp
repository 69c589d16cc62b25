#include "api/middleware.h"

#include <cxxabi.h>
#include <unistd.h>
#include <execinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>
#include <httplib.h>

#include "api/operator_view.h"
#include "core/logger.h"

namespace trel {
namespace {

struct RequestStart {
  // Compared by address only, to tell whether the mark belongs to the request being logged.
  const httplib::Request* request = nullptr;
  std::chrono::steady_clock::time_point at;
};
thread_local RequestStart t_start;

std::string LocalStamp(std::chrono::system_clock::time_point at) {
  // One conversion per second and thread: localtime_r takes the C library's
  // zone lock, which every answering thread would queue for.
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    last = t;
  }
  return buf;
}

// Latency with its unit, like 812µs, 1.234ms or 2.5s.
std::string FormatLatency(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns < 1e3) return fmt::format("{}ns", d.count());
  if (ns < 1e6) return fmt::format("{:.3f}µs", ns / 1e3);
  if (ns < 1e9) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(mangled+0x12) [0x...]" with the mangled name made readable.
std::string FrameText(const char* symbol) {
  std::string s(symbol);
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // Without a symbol name there is nothing to demangle: "app(+0x12) [0x1]" has the plus right
  // after the bracket and comes back unchanged, while "app(_Z3foov+0x12) [0x1]" becomes
  // "app(foo()+0x12) [0x1]".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + Demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}

std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc block holding the array and its strings, so a single free
  // releases it. When it returns null, the loop prints raw addresses instead.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols ? FrameText(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += "\n";
  }
  return out;
}

// Rethrows the failure to learn its type. A std::exception caught by reference gives its dynamic
// type and message; anything else gives only the type name, so a thrown 42 reads "int".
std::string FailureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", Demangle(typeid(e).name()), e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? Demangle(type->name()) : "unknown failure";
  }
}

void WriteLine(std::FILE* to, const std::string& text) {
  // One write per line, straight to the descriptor, so concurrent requests
  // never interleave inside a line and no answering thread waits for the
  // stream's lock while another is in the system call. (Every writer of
  // these streams flushes each line, so nothing buffered is overtaken.)
  std::fflush(to);
  const int fd = ::fileno(to);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string AccessLogLine(const httplib::Request& req, const httplib::Response& res,
                          std::chrono::nanoseconds latency, std::chrono::system_clock::time_point at) {
  return fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\"", LocalStamp(at), res.status,
                     FormatLatency(latency), req.remote_addr, LogSafe(req.method), LogSafe(req.path));
}

void MarkRequestStart(const httplib::Request& req) { t_start = {&req, std::chrono::steady_clock::now()}; }

void AccessLog(const httplib::Request& req, const httplib::Response& res) {
  const auto now = std::chrono::steady_clock::now();
  // A request refused before routing (a bad request line) was never marked.
  const std::chrono::nanoseconds latency = t_start.request == &req ? now - t_start.at : std::chrono::nanoseconds(0);
  // Cleared so that a later unmarked request at the same address does not pick up this start time.
  t_start.request = nullptr;
  CountHttpRequest(req.path, res.status, latency);
  WriteLine(stdout, AccessLogLine(req, res, latency, std::chrono::system_clock::now()) + "\n");
}

void Recover(const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
  WriteLine(stderr, fmt::format("[Recovery] {} panic recovered:\n{} {}\n{}\n{}", LocalStamp(std::chrono::system_clock::now()),
                                LogSafe(req.method), LogSafe(req.path), FailureText(failure), StackText()));
  res.status = 500;
  res.body.clear();
  // These two headers described the body just dropped; a leftover length would have the client
  // wait for bytes that never come.
  res.headers.erase("Content-Type");
  res.headers.erase("Content-Length");
  res.set_header("Connection", "close");
}

}  // namespace trel
