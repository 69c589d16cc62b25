/*
 * Decides from the bytes received so far what to do with a request, without reading from the
 * connection. TriageRequest looks for the end of the head, has ParseHead pick out the few fields
 * that matter, and then tests them in a fixed order. It keeps no state, so the caller runs it
 * again on the whole buffer when more bytes arrive. MarkBodyEmpty then applies the one change to
 * the buffer that a verdict can ask for.
 */
#include "api/request_triage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace trel {
namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The methods whose body the HTTP framework reads; for any other a body is
// left in the stream.
bool FrameworkReadsBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI";
}

struct Head {
  std::string_view method;
  std::string_view path;  // without the query
  size_t size = 0;        // through the blank line
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool expects_continue = false;
  bool bad = false;
};

// end_of_head is where the closing "\r\n\r\n" begins. The views in the result point into buffered
// and hold only while it is unchanged.
Head ParseHead(std::string_view buffered, size_t end_of_head) {
  Head head;
  head.size = end_of_head + 4;
  // Keeps the last line's own line end, so each search below finds one. For "GET /
  // HTTP/1.1\r\n\r\n" end_of_head is 14, size is 18 and rest has 16 bytes.
  std::string_view rest = buffered.substr(0, end_of_head + 2);
  size_t eol = rest.find("\r\n");
  const std::string_view line = rest.substr(0, eol);
  rest.remove_prefix(eol + 2);
  const size_t sp = line.find(' ');
  head.method = line.substr(0, sp);
  if (sp != std::string_view::npos) {
    std::string_view target = line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    head.path = target.substr(0, target.find('?'));
  }
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trimmed(field.substr(colon + 1));
    if (SameLetters(name, "content-length")) {
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A second length, an empty one, "5a" or a number beyond 64 bits all make the head bad.
      if (head.content_length || value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        head.bad = true;
      }
      head.content_length = n;
    } else if (SameLetters(name, "transfer-encoding")) {
      // Any Transfer-Encoding counts as chunked, whatever its value.
      head.chunked = true;
    } else if (SameLetters(name, "expect")) {
      head.expects_continue = SameLetters(value, "100-continue");
    }
  }
  return head;
}

}  // namespace

Triage TriageRequest(std::string_view buffered, const TriageRules& rules) {
  const size_t end_of_head = buffered.find("\r\n\r\n");
  if (end_of_head == std::string_view::npos) {
    return {buffered.size() > rules.max_header_bytes ? Triage::kHeadTooLarge : Triage::kWait};
  }
  if (end_of_head + 4 > rules.max_header_bytes) return {Triage::kHeadTooLarge};
  const Head head = ParseHead(buffered, end_of_head);
  // Comes before the body tests, because these routes' handler limits the body itself.
  for (const LargeBodyRoute& route : rules.large_body_routes) {
    if (head.method == route.method && head.path == route.path) return {Triage::kUpload};
  }
  if (head.bad) return {Triage::kBadRequest};
  if (head.chunked) return {Triage::kLengthRequired};
  const uint64_t body = head.content_length.value_or(0);
  if (body > rules.max_body_bytes) return {Triage::kBodyTooLarge};
  // The head is wholly in buffered, so the subtraction cannot wrap. A head of 120 bytes with a
  // length of 50 waits until 170 bytes are here.
  if (buffered.size() - head.size < body) return {Triage::kWait, false, head.expects_continue};
  Triage answer{Triage::kAnswer, body > 0 && !FrameworkReadsBody(head.method)};
  answer.mark_empty = !head.content_length && FrameworkReadsBody(head.method);
  answer.head_size = head.size;
  return answer;
}

void MarkBodyEmpty(std::string& buffered, const Triage& triage) {
  // Inserts just before the blank line. In "POST / HTTP/1.1\r\n\r\n" head_size is 19, so the field
  // goes in at 17.
  if (triage.mark_empty) buffered.insert(triage.head_size - 2, "Content-Length: 0\r\n");
}

}  // namespace trel
