// Streamed request bodies and multipart forms whose files stay on disk.

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_client.h"
#include "net/multipart_form.h"
#include "net/streamed_body.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that request bodies made of text and file pieces come out byte for byte, first through a
// reader alone and then through an HTTP client and a loopback server. A form yields a list of
// pieces, a reader opened on that list knows the total size up front, and the client takes the
// same list as the request's stream. The helper drains a reader in chunks until a read returns
// zero or fails; a failed read also fails the test.
std::string ReadAll(BodyReader& reader, size_t chunk) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    Result<size_t> n = reader.Read(buffer.data(), buffer.size());
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(MultipartFormTest, PartsInOrderWithTheFileFromDisk) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a.rpm";
  // The content holds a line break and two dashes, much like the start of a delimiter, to show
  // that file bytes pass through unchanged.
  testing::WriteFile(file, "RPM\r\n--x");
  MultipartForm form("BOUND");
  form.AddField("template_uuid", "t-1");
  form.AddField("package_name", "");
  // The quote must come out escaped and the CR and LF dropped, so the name stays inside its quoted
  // value and cannot start a header line.
  form.AddFile("file", "we\"ird\r\nX-Injected: 1.rpm", file.string());
  EXPECT_EQ(form.ContentType(), "multipart/form-data; boundary=BOUND");

  Result<BodyReader> reader = BodyReader::Open(form.Body());
  ASSERT_TRUE(reader);
  const std::string expected =
      "--BOUND\r\nContent-Disposition: form-data; name=\"template_uuid\"\r\n\r\nt-1"
      "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"package_name\"\r\n\r\n"
      "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"we\\\"irdX-Injected: 1.rpm\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nRPM\r\n--x"
      "\r\n--BOUND--\r\n";
  EXPECT_EQ(reader->size(), expected.size());
  EXPECT_EQ(ReadAll(*reader, 7), expected);  // small reads cross every piece boundary
  // Reading to the end uses the reader up; after the rewind, one large read must give the same
  // bytes as the 7-byte reads.
  reader->Rewind();
  EXPECT_EQ(ReadAll(*reader, 4096), expected);

  EXPECT_EQ(MultipartForm().boundary().size(), 60u);
  EXPECT_NE(MultipartForm().boundary(), MultipartForm().boundary());
}

TEST(StreamedBodyTest, FileThatShrinksOrIsMissingFails) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  testing::WriteFile(file, std::string(10000, 'a'));
  Result<BodyReader> reader = BodyReader::Open({BodyPiece::Text("h"), BodyPiece::File(file.string())});
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size(), 10001u);
  // The reader counted 10000 file bytes when it was opened and now finds 10, so already the first
  // read has to fail.
  fs::resize_file(file, 10);
  char buffer[4096];
  Result<size_t> first = reader->Read(buffer, sizeof buffer);
  EXPECT_FALSE(first) << "a body must never go out short";

  EXPECT_FALSE(BodyReader::Open({BodyPiece::File((dir.path() / "missing").string())}));
  EXPECT_FALSE(BodyReader::Open({BodyPiece::File(dir.path().string())}));  // a directory
}

// Every attempt reads the file from disk again: the server changes the file
// while it refuses the first attempt, and the retry carries the new bytes.
TEST(StreamedBodyTest, RetryStreamsTheFileAgainFromDisk) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "pkg.rpm";
  testing::WriteFile(file, "first-version");
  std::mutex mu;
  std::vector<std::string> bodies;
  testing::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      bodies.push_back(req.get_file_value("file").content);
      // The push comes first, so size 1 means the first attempt. The file is rewritten before the
      // 503 goes out, hence before the client can retry. Both texts have 13 characters, so only
      // the content tells them apart.
      if (bodies.size() == 1) {
        testing::WriteFile(file, "other-version");
        res.status = 503;
      } else {
        res.set_content("ok", "text/plain");
      }
    });
  });
  HttpClient client({.attempt_timeout = 2000ms, .wait_min = 1ms, .wait_max = 2ms, .note_on_stderr = false});
  MultipartForm form("B");
  form.AddFile("file", "pkg.rpm", file.string());
  HttpRequest request{"POST", server.Url("/up"), {{"Content-Type", form.ContentType()}}, ""};
  request.stream = form.Body();
  Result<HttpResponse> answer = client.Do(request);
  ASSERT_TRUE(answer) << answer.error().what();
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "first-version");
  EXPECT_EQ(bodies[1], "other-version");

  // A missing file is not retried: no request goes out.
  fs::remove(file);
  Result<HttpResponse> missing = client.Do(request);
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string(missing.error().what()).find("pkg.rpm"), std::string::npos);
  EXPECT_EQ(bodies.size(), 2u);
}

}  // namespace
}  // namespace trel
