// The one parser of outside JSON: its depth and size limits, its error texts,
// and the bounded indented dump, on a worker's 512 KiB stack.

#include "net/bounded_json.h"

#include <string>

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace trel {
namespace {

std::string Nested(size_t depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(BoundedJson, NestingUpToTheLimitParsesAndDeeperIsRefusedWithoutBuildingIt) {
  testing::RunOnWorkerStack([] {
    const struct {
      const char* label;
      std::string text;
      bool ok;
    } cases[] = {
        {"arrays_at_the_limit", Nested(kMaxJsonDepth, "[", "]"), true},
        {"objects_at_the_limit", Nested(kMaxJsonDepth, R"({"a":)", "}"), true},
        {"arrays_one_deeper", Nested(kMaxJsonDepth + 1, "[", "]"), false},
        {"arrays_100000_deep", Nested(100000, "[", "]"), false},
        {"objects_100000_deep", Nested(100000, R"({"a":)", "}"), false},
        {"unclosed_100000_deep", std::string(100000, '['), false},
        {"mixed_100000_deep", Nested(50000, R"([{"k":)", "}]"), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      Result<nlohmann::json> doc = ParseJson(c.text);
      EXPECT_EQ(doc.has_value(), c.ok);
      if (c.ok) {
        // What the services' decoders do with a tree: copy it and dump it.
        const nlohmann::json copy = *doc;
        EXPECT_EQ(copy.dump(), c.text);
      } else {
        EXPECT_EQ(doc.error().what(), "json: the document nests deeper than 100 levels");
        EXPECT_TRUE(doc.error().Is(ErrorKind::kTooLarge));
      }
      Result<nlohmann::ordered_json> ordered = ParseOrderedJson(c.text);
      EXPECT_EQ(ordered.has_value(), c.ok);
    }
  });
}

TEST(BoundedJson, SizeLimitAndSyntaxErrorsKeepTheirTexts) {
  const std::string big = "\"" + std::string(2000, 'x') + "\"";
  Result<nlohmann::json> over = ParseJson(big, {.max_bytes = 1000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "json: the document of 2002 bytes is larger than 1000 bytes");
  EXPECT_TRUE(over.error().Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(ParseJson(big, {.max_bytes = 2002}));

  // A document that does not parse fails with the text json::parse throws.
  for (const std::string text : {"", "{not json", "[1,2", "{} x", "<html>bad gateway</html>"}) {
    std::string thrown;
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      thrown = e.what();
    }
    Result<nlohmann::json> doc = ParseJson(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().what(), thrown);
    EXPECT_TRUE(doc.error().Is(ErrorKind::kMalformed)) << text;
  }
  EXPECT_EQ(ParseJson(R"({"b":1,"a":[null,true,"x",1.5,-3]})")->dump(), R"({"a":[null,true,"x",1.5,-3],"b":1})");
  EXPECT_EQ(ParseOrderedJson(R"({"b":1,"a":2})")->dump(), R"({"b":1,"a":2})");
}

TEST(BoundedJson, IndentedDumpStopsAtItsLimit) {
  const nlohmann::json small = *ParseJson(R"({"b":1,"a":[true,"<x>"]})");
  EXPECT_EQ(*DumpIndented(small, 2, 1000), small.dump(2));
  EXPECT_EQ(*DumpIndented(small, 2, small.dump(2).size()), small.dump(2));
  EXPECT_FALSE(DumpIndented(small, 2, small.dump(2).size() - 1));

  // As deep as allowed, with 100,000 empty arrays at the bottom: about
  // 300 KB of JSON that indents to some 20 MB.
  std::string inner = "[";
  for (int i = 0; i < 100000; ++i) inner += i ? ",[]" : "[]";
  inner += "]";
  testing::RunOnWorkerStack([&] {
    Result<nlohmann::json> wide = ParseJson(Nested(kMaxJsonDepth - 2, "[", "]", inner));
    ASSERT_TRUE(wide) << wide.error().what();
    Result<std::string> dumped = DumpIndented(*wide, 2, size_t{4} << 20);
    ASSERT_FALSE(dumped);
    EXPECT_EQ(dumped.error().what(), "json: the indented text is larger than 4194304 bytes");
  });
}

}  // namespace
}  // namespace trel
