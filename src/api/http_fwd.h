#pragma once
// The HTTP library's types that the API's headers name, declared without
// the library's own (large) header; the .cpp files include <httplib.h>.

namespace httplib {
struct Request;
struct Response;
class ContentReader;
class Server;
}  // namespace httplib
