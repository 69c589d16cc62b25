// POST /hook/upload over real HTTP against the real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "api/snowflake.h"
#include "api_server.h"
#include "support/files.h"

namespace trel {
namespace {

namespace fs = std::filesystem;
using testing::ApiServerTest;

using testing::ReadFile;

// Every regular file under `dir`, relative.
std::set<std::string> FilesUnder(const std::string& dir) {
  // A missing directory gives an empty set, so callers can compare without checking first. Only
  // files are listed, so an empty directory left behind does not show up here.
  std::set<std::string> out;
  // Without this test the iterator below would throw for a directory that does not exist.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// A multipart body put together by hand, part by part.
struct RawForm {
  // The boundary must not occur inside any part's content, or the body would be split there. Parts
  // are appended in call order, which lets a test choose where the file part comes.
  std::string boundary = "trelBoundary7MA4YWxkTrZu0gW";
  std::string body;
  // Returning the object itself allows chained calls; a chain begun on a temporary must be copied
  // within the same statement, as the tests' tables do.
  RawForm& Field(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  // An empty filename is still written, as filename="", which differs from a plain field that has
  // no such parameter.
  RawForm& File(const std::string& name, const std::string& filename, const std::string& content) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    return *this;
  }
  // The end marker goes into a copy, so body stays unterminated: more parts can follow, and a test
  // can send body itself as a truncated form.
  std::string Close() const { return body + "--" + boundary + "--\r\n"; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary; }
};

// Each test talks to the server over HTTP and then looks at the table and the directory tree, so
// an answer is checked against what was really stored.
class UploadHookTest : public ApiServerTest {
 protected:
  // Returns the id from the answer, or 0 when there is no answer or data is not a string. It uses
  // EXPECT throughout because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  int64_t ExpectUploaded(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return 0;
    EXPECT_EQ(res->status, 200);
    auto body = Body(res);
    EXPECT_EQ(body["code"], 0) << res->body;
    EXPECT_EQ(body["message"], "成功");
    EXPECT_EQ(body["msg"], "");
    EXPECT_TRUE(body["data"].is_string());
    // The id travels as a JSON string and is turned back into a number here; text that is not a
    // number would make stoll throw.
    return body["data"].is_string() ? std::stoll(body["data"].get<std::string>()) : 0;
  }

  // A refused request still has HTTP status 200; the failure shows only in code 10 and the
  // message. An empty msg_part matches any msg. A failed ASSERT leaves this helper but not the
  // test that called it.
  void ExpectBindingError(const httplib::Result& res, const std::string& msg_part) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = Body(res);
    EXPECT_EQ(body["code"], 10);
    EXPECT_EQ(body["message"], "参数解析失败");
    EXPECT_TRUE(body["data"].is_null());
    EXPECT_THAT(body["msg"].get<std::string>(), ::testing::HasSubstr(msg_part));
  }

  // Joins columns with '|' and rows with ';' in id order, so two rows of two columns read
  // "a|b;c|d". concat_ws leaves out NULLs together with their separator, so the number of bars
  // also shows that no column is NULL.
  std::string Rows(const std::string& where, const std::string& columns) {
    return db_.Scalar("select string_agg(concat_ws('|', " + columns + "), ';' order by id) from trel_hook_task_list " +
                      where);
  }
};

TEST_F(UploadHookTest, StoresTheFileAndWritesOneReadyRowPerCheck) {
  // The explicit length 6 keeps the final NUL byte, at which a plain C string would end.
  const std::string content = std::string("\xed\xab\xee\xdb\x03\x00", 6) + std::string(100000, 'x');
  const int64_t id = ExpectUploaded(Upload("HookSpecFileCheck,HookSpecSudoCheck", "hello-1.0-1.src.rpm", content,
                                           "http://koji.example/kojihub", "dist-23"));
  ASSERT_GT(id, 0);
  EXPECT_EQ(Snowflake::NodeOf(id), 1);

  const std::string dir = Paths::HookDir(id);
  EXPECT_EQ(ReadFile(dir + "/hello-1.0-1.src.rpm"), content);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the directory is expected as 0750 and the file as 0644; with 027 the file becomes 0640.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~mask);
  ASSERT_EQ(::stat((dir + "/hello-1.0-1.src.rpm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(FilesUnder(HookRoot()), (std::set<std::string>{std::to_string(id) + "/hello-1.0-1.src.rpm"}))
      << "no spool file is left behind";

  // The koji_url field is expected twice, in koji_addr and in tag_koji; the two rows differ only
  // in hook_id among these columns.
  EXPECT_EQ(Rows("where xflow_id = " + std::to_string(id),
                 "status, xflow_type, tag_action, hook_id, koji_addr, tag_koji, tag, srpm_name"),
            "ready|tmphook|add|HookSpecFileCheck|http://koji.example/kojihub|http://koji.example/kojihub|dist-23|"
            "hello-1.0-1.src.rpm;"
            "ready|tmphook|add|HookSpecSudoCheck|http://koji.example/kojihub|http://koji.example/kojihub|dist-23|"
            "hello-1.0-1.src.rpm");
  // Task ids of another length or with other characters are filtered out before counting, so 2
  // means that both rows have a well-formed id and that the ids differ.
  EXPECT_EQ(db_.Scalar("select count(distinct task_id) from trel_hook_task_list where length(task_id) = 10 and "
                       "task_id ~ '^[a-zA-Z0-9]+$'"),
            "2");
  // Age is measured with the database's own clock, so a difference from the test machine's clock
  // does not matter.
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list where create_time is not null and update_time is "
                       "not null and create_time > now() - interval '1 minute'"),
            "2");
  // Every other column empty or zero.
  EXPECT_EQ(Rows("", "hook_level, hook_result, hook_msg, hook_details, gerrit_info, product_id, hash_method, "
                     "hash_value, remark, is_commerce, branch"),
            "|||||0|||||;|||||0|||||");
}

TEST_F(UploadHookTest, EveryPieceOfTypeBecomesARowEmptyOnesIncluded) {
  // Four commas make five pieces: the leading, the doubled and the trailing comma each add an
  // empty one.
  const int64_t id = ExpectUploaded(Upload(",HookA,,HookB,", "p-1-1.src.rpm", "x"));
  // The brackets make empty pieces and surrounding blanks visible in the joined text.
  EXPECT_EQ(Rows("where xflow_id = " + std::to_string(id), "'[' || hook_id || ']'"), "[];[HookA];[];[HookB];[]");
  const int64_t spaced = ExpectUploaded(Upload(" HookA , HookB", "p-1-1.src.rpm", "x"));
  EXPECT_EQ(Rows("where xflow_id = " + std::to_string(spaced), "'[' || hook_id || ']'"), "[ HookA ];[ HookB]")
      << "pieces are not trimmed";
}

TEST_F(UploadHookTest, KeepsOnlyTheLastPathElementOfTheFileName) {
  struct Case {
    const char* sent;
    const char* stored;
  } cases[] = {
      {"a/b/pkg-1.0-1.src.rpm", "pkg-1.0-1.src.rpm"},
      {"../../../../../../tmp/evil-1.0-1.src.rpm", "evil-1.0-1.src.rpm"},
      {"..\\..\\win-1.0-1.src.rpm", "win-1.0-1.src.rpm"},
      {"/etc/cron.d/x-1-1.src.rpm", "x-1-1.src.rpm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // Every upload gets an id and thus a directory of its own, so the set below must hold exactly
    // one name.
    const int64_t id = ExpectUploaded(Upload("HookSpecFileCheck", c.sent, "payload"));
    EXPECT_EQ(FilesUnder(Paths::HookDir(id)), std::set<std::string>{c.stored});
    EXPECT_EQ(db_.Scalar("select srpm_name from trel_hook_task_list where xflow_id = " + std::to_string(id)),
              c.stored);
  }
  // A file of this name may have been there before the test, so only one written within the last
  // minute counts as an escape.
  EXPECT_FALSE(fs::exists("/tmp/evil-1.0-1.src.rpm") && fs::last_write_time("/tmp/evil-1.0-1.src.rpm") >
                                                              fs::file_time_type::clock::now() - std::chrono::minutes(1));
  // Everything written stays inside the workflows' own directories.
  for (const std::string& f : FilesUnder(root_)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(f.rfind("opt/files/trel/hook/", 0), 0u) << f;
    // Five slashes means opt/files/trel/hook/, then the id directory, then the file, with nothing
    // nested deeper.
    EXPECT_EQ(std::count(f.begin(), f.end(), '/'), 5) << f;
  }
}

TEST_F(UploadHookTest, ANameWithNoLastElementCannotBeSaved) {
  // The first two names end in "..", which is a directory; the last two end in a separator, one of
  // each kind, and leave an empty name.
  for (const char* sent : {"..", "a/..", "dir/", "x\\"}) {
    SCOPED_TRACE(sent);
    auto res = Upload("HookSpecFileCheck", sent, "payload");
    ASSERT_TRUE(res);
    auto body = Body(res);
    EXPECT_EQ(body["code"], 10);
    EXPECT_EQ(body["message"], "文件保存上传失败");
    EXPECT_TRUE(body["data"].is_null());
    // Works out the name the message should quote: "a/.." gives "..", while "dir/" gives an empty
    // text, so the message then has two blanks after "save".
    const std::string base = std::string(sent).substr(std::string(sent).find_last_of("/\\") == std::string::npos
                                                          ? 0
                                                          : std::string(sent).find_last_of("/\\") + 1);
    EXPECT_EQ(body["msg"].get<std::string>().rfind("save " + base + " file failed, err: ", 0), 0u) << body["msg"];
  }
  // Checked after the loop, so one row or file left by any of the four names is enough to fail.
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), "0");
  EXPECT_TRUE(FilesUnder(root_).empty());
}

TEST_F(UploadHookTest, EveryFieldIsRequired) {
  struct Case {
    const char* what;
    RawForm form;
    const char* msg;
  } cases[] = {
      {"no file", RawForm().Field("type", "HookA").Field("koji_url", "k").Field("tag", "t"), "'File'"},
      {"no type", RawForm().Field("koji_url", "k").Field("tag", "t").File("file", "p.rpm", "x"), "'Type'"},
      {"empty koji_url", RawForm().Field("type", "A").Field("koji_url", "").Field("tag", "t").File("file", "p.rpm", "x"),
       "'KojiURL'"},
      {"no tag", RawForm().Field("type", "A").Field("koji_url", "k").File("file", "p.rpm", "x"), "'Tag'"},
      {"file without a file name",
       RawForm().Field("type", "A").Field("koji_url", "k").Field("tag", "t").File("file", "", "x"), "'File'"},
      {"file under another key",
       RawForm().Field("type", "A").Field("koji_url", "k").Field("tag", "t").File("upload", "p.rpm", "x"), "'File'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The forms go out as raw bodies so that a part can be left out or sent with an empty file
    // name. Present but empty counts as missing, for koji_url as well as for the file name.
    ExpectBindingError(Client().Post("/hook/upload", c.form.Close(), c.form.ContentType()), c.msg);
  }
  // All text fields are present here, so the refusal comes from the content type, and the message
  // has to name the expected one.
  ExpectBindingError(Client().Post("/hook/upload", "type=A&koji_url=k&tag=t", "application/x-www-form-urlencoded"),
                     "multipart/form-data");
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), "0");
  EXPECT_TRUE(FilesUnder(root_).empty()) << "spool files are removed when the binding fails";
}

TEST_F(UploadHookTest, MalformedMultipartBodiesGetACleanBindingError) {
  // A valid form that the cases below damage in one place each, so a refusal can be traced to that
  // damage.
  const RawForm good = RawForm().Field("type", "A").Field("koji_url", "k").Field("tag", "t").File("file", "p.rpm",
                                                                                                  std::string(5000, 'z'));
  // Body and content type are kept apart because some cases break the header and leave the body
  // intact.
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
  } cases[] = {
      {"no closing boundary", good.body, good.ContentType()},
      {"no boundary parameter", good.Close(), "multipart/form-data"},
      {"another boundary", good.Close(), "multipart/form-data; boundary=somethingElse"},
      {"garbage", "\x01\x02 not a multipart body at all", good.ContentType()},
      {"part without headers end", "--" + good.boundary + "\r\nContent-Disposition: form-data; name=\"type\"",
       good.ContentType()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty text accepts any msg: the wording may differ by kind of damage, while code,
    // message and null data may not.
    ExpectBindingError(Client().Post("/hook/upload", c.body, c.content_type), "");
  }
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), "0");
  EXPECT_TRUE(FilesUnder(root_).empty());
  // And the server goes on serving.
  ExpectUploaded(Upload("HookA", "after-1-1.src.rpm", "ok"));
}

TEST_F(UploadHookTest, TheFilePartMayComeFirst) {
  // 3 * 1048576 + 17 = 3145745 bytes. The odd tail means that a copy made in round blocks which
  // loses its last partial block would be noticed.
  const std::string content(3 * 1024 * 1024 + 17, 'q');
  RawForm form;
  form.File("file", "first-1.0-1.src.rpm", content).Field("type", "HookA,HookB").Field("koji_url", "k").Field("tag", "t");
  // A second file part under the same key does not replace the first.
  form.File("file", "second-1.0-1.src.rpm", "other");
  // The file arrives before type, koji_url and tag, so the server has to keep several megabytes
  // before it can know whether the form is complete.
  const int64_t id = ExpectUploaded(Client().Post("/hook/upload", form.Close(), form.ContentType()));
  EXPECT_EQ(FilesUnder(Paths::HookDir(id)), std::set<std::string>{"first-1.0-1.src.rpm"});
  EXPECT_EQ(ReadFile(Paths::HookDir(id) + "/first-1.0-1.src.rpm"), content);
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list where xflow_id = " + std::to_string(id)), "2");
}

TEST_F(UploadHookTest, AFailedInsertStopsAtThatPieceAndStillAnswersTheId) {
  // The constraint makes the database itself refuse one hook_id, so the insert fails for real
  // while other values still go in.
  db_.Exec("alter table trel_hook_task_list add constraint no_bad_hook check (hook_id <> 'HookBad')");
  auto res = Upload("HookA,HookBad,HookC", "pkg-1-1.src.rpm", "x");
  ASSERT_TRUE(res);
  auto body = Body(res);
  EXPECT_EQ(body["code"], 10);
  EXPECT_EQ(body["message"], "任务上传失败");
  EXPECT_EQ(body["msg"], "insert hook task failed, rpm: pkg-1-1.src.rpm, hook_id :HookBad");
  ASSERT_TRUE(body["data"].is_string());
  // The id comes back even with an error code, and it is the only handle to what was stored before
  // the failure.
  const std::string id = body["data"];
  // Pieces are inserted from left to right: HookA stays, HookBad fails and HookC is not tried. The
  // file is kept because the HookA row still refers to it.
  EXPECT_EQ(Rows("where xflow_id = " + id, "hook_id"), "HookA");
  EXPECT_TRUE(fs::exists(Paths::HookDir(std::stoll(id)) + "/pkg-1-1.src.rpm"));
}

TEST_F(UploadHookTest, WhenNoRowCanBeWrittenTheFileAndItsDirectoryGo) {
  db_.Exec("alter table trel_hook_task_list add constraint no_bad_hook check (hook_id <> 'HookBad')");
  // The refused piece comes first here, so the run stops before any row exists.
  auto res = Upload("HookBad,HookA", "pkg-1-1.src.rpm", "x");
  ASSERT_TRUE(res);
  auto body = Body(res);
  EXPECT_EQ(body["code"], 10);
  EXPECT_EQ(body["message"], "任务上传失败");
  ASSERT_TRUE(body["data"].is_string());
  const std::string id = body["data"];
  EXPECT_EQ(Rows("where xflow_id = " + id, "hook_id"), "");
  // The directory is tested on its own because FilesUnder would not report an empty one.
  EXPECT_FALSE(fs::exists(Paths::HookDir(std::stoll(id))));
  EXPECT_EQ(FilesUnder(HookRoot()), std::set<std::string>{});
}

// Uploads over a limit or with text the database cannot hold are refused
// with the binding error before anything is saved.
TEST_F(UploadHookTest, LimitsAndBadTextAreRefusedBeforeAnythingIsSaved) {
  // The limits are lowered on the server's own settings, so small requests are enough to pass
  // them.
  services_.settings.server.MAX_UPLOAD_BYTES = 100000;
  services_.settings.server.MAX_TYPE_PIECES = 64;
  const std::string many_pieces = std::string(9999, ',');  // 10,000 pieces
  // Each request is held as a function and sent only inside the loop, so the row and file counts
  // after it belong to that case alone.
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    const char* msg;
  };
  const Case cases[] = {
      {"declared length over the limit", [&] { return Upload("HookA", "pkg.src.rpm", std::string(200000, 'x')); },
       "larger than 100000 bytes"},
      {"streamed body over the limit",
       [&] {
         // The head of the file part is written by hand because File() would need the whole
         // content at once. No length is declared, so the server can notice the excess only while
         // it reads.
         RawForm form;
         form.Field("type", "HookA").Field("koji_url", "http://k").Field("tag", "t");
         const std::string head = form.body + "--" + form.boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.src.rpm\"\r\n\r\n";
         // httplib calls the provider repeatedly and keeps a copy of the lambda, so the count
         // lives behind a shared pointer that all copies see.
         auto sent = std::make_shared<size_t>(0);
         return Client().Post(
             "/hook/upload", {},
             [head, sent](size_t, httplib::DataSink& sink) {
               // The count covers file bytes only and is zero just on the first call, so the head
               // is written once.
               if (*sent == 0) sink.write(head.data(), head.size());
               // Far more than the socket buffers hold: the client gets to
               // read the answer only because the server, having stopped
               // reading the body, drains the rest before it closes.
               if (*sent >= (16u << 20)) {
                 // 16 MiB is reached after 256 chunks of 64 KiB; done() then ends the body without
                 // a closing boundary.
                 sink.done();
                 return true;
               }
               const std::string chunk(64 * 1024, 'x');
               *sent += chunk.size();
               // A failed write is passed on, which makes httplib abandon the request.
               return sink.write(chunk.data(), chunk.size());
             },
             form.ContentType());
       },
       "larger than 100000 bytes"},
      {"10,000 type pieces", [&] { return Upload(many_pieces, "pkg.src.rpm", "x"); }, "more than 64"},
      {"tag not UTF-8", [&] { return Upload("HookA", "pkg.src.rpm", "x", "http://k", "\xff\xfe"); }, "\"tag\""},
      {"file name not UTF-8", [&] { return Upload("HookA", "pkg-\xc0\xaf.src.rpm", "x"); }, "\"file name\""},
      {"NUL in koji_url", [&] { return Upload("HookA", "pkg.src.rpm", "x", std::string("http://k\0x", 10)); },
       "\"koji_url\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.send();
    ExpectBindingError(res, c.msg);
    EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), "0");
    EXPECT_EQ(FilesUnder(HookRoot()), std::set<std::string>{});
  }
  // Refused bodies left unread do not upset later requests.
  ExpectUploaded(Upload("HookA", "pkg.src.rpm", "x"));
}

TEST_F(UploadHookTest, FiftyConcurrentUploadsGetDistinctIdsAndAllTheirRows) {
  constexpr int kUploads = 50;
  std::vector<int64_t> ids(kUploads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of ids, so no lock is needed, and a failed upload leaves 0 there.
    threads.emplace_back([&, i] {
      // Every upload has its own length, 1000 to 1049 bytes, so content stored under the wrong id
      // would not compare equal.
      auto res = Upload("HookA,HookB", "c" + std::to_string(i) + "-1-1.src.rpm", std::string(1000 + i, 'c'));
      if (!res) {
        ADD_FAILURE() << "upload " << i << ": " << httplib::to_string(res.error());
      } else if (res->status != 200 || Body(res)["code"] != 0) {
        ADD_FAILURE() << "upload " << i << ": " << res->status << " " << res->body;
      } else {
        ids[i] = std::stoll(Body(res)["data"].get<std::string>());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t{kUploads});
  // Needed besides the size check: a single failed upload leaves one 0, which would still count as
  // a distinct value.
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list"), std::to_string(2 * kUploads));
  EXPECT_EQ(db_.Scalar("select count(distinct xflow_id) from trel_hook_task_list"), std::to_string(kUploads));
  for (int i = 0; i < kUploads; ++i) {
    const std::string name = "c" + std::to_string(i) + "-1-1.src.rpm";
    EXPECT_EQ(ReadFile(Paths::HookDir(ids[i]) + "/" + name), std::string(1000 + i, 'c'));
    // Name and id are matched together, so rows that carry another upload's id are not counted.
    EXPECT_EQ(db_.Scalar("select count(*) from trel_hook_task_list where srpm_name = '" + name +
                         "' and xflow_id = " + std::to_string(ids[i])),
              "2");
  }
}

// Uploads started together land in the same millisecond often enough; their
// ids must still differ (in the sequence bits).
TEST_F(UploadHookTest, UploadsInTheSameMillisecondGetDifferentIds) {
  // Up to 20 rounds are tried, and the first pair that shares a millisecond ends the loop.
  int same_ms_pairs = 0;
  for (int round = 0; round < 20 && same_ms_pairs == 0; ++round) {
    // A small starting gate: both threads raise the counter and spin until it reads 2. Spinning
    // instead of sleeping keeps the two requests as close together as possible.
    std::atomic<int> ready{0};
    int64_t a = 0, b = 0;
    auto one = [&](int64_t& out, const char* name) {
      // The client is built before the gate, so its setup time does not pull the requests apart,
      // and each thread has its own so that neither waits for the other.
      httplib::Client cli = Client();
      ready++;
      while (ready < 2) {
      }
      auto res = cli.Post("/hook/upload", httplib::MultipartFormDataItems{{"type", "HookA", "", ""},
                                                                          {"koji_url", "k", "", ""},
                                                                          {"tag", "t", "", ""},
                                                                          {"file", "x", name, ""}});
      if (res) out = std::stoll(Body(res)["data"].get<std::string>());
    };
    std::thread ta([&] { one(a, "a-1-1.src.rpm"); });
    std::thread tb([&] { one(b, "b-1-1.src.rpm"); });
    ta.join();
    tb.join();
    ASSERT_NE(a, 0);
    ASSERT_NE(a, b);
    // With equal times the difference has to lie elsewhere in the id, so the step is compared only
    // then.
    if (Snowflake::TimeOf(a) == Snowflake::TimeOf(b)) {
      ++same_ms_pairs;
      EXPECT_NE(Snowflake::StepOf(a), Snowflake::StepOf(b));
    }
  }
  // Without such a pair the step comparison never ran, so the test reports a skip, although the
  // ids of every round were still compared.
  if (same_ms_pairs == 0) GTEST_SKIP() << "no two uploads fell into one millisecond on this machine";
}

}  // namespace
}  // namespace trel
