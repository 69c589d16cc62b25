// Members of the services' JSON answers, found as their peers decode them.

#include <gtest/gtest.h>

#include "net/json_html_escape.h"
#include "net/json_member.h"

namespace trel {
namespace {

TEST(JsonMember, ExactNameFirstThenAnyCaseAndBytesAboveAsciiOnlyAsThemselves) {
  const nlohmann::json doc = nlohmann::json::parse(R"({"Code": 1, "code": 2, "MSG": "m", "Grüße": 3, "\u00c4x": 4})");
  EXPECT_EQ(*JsonMember(doc, "code"), 2);
  EXPECT_EQ(*JsonMember(doc, "msg"), "m");
  EXPECT_EQ(*JsonMember(doc, "grüße"), 3);   // the ASCII letter folds, the rest is compared as it is
  EXPECT_EQ(JsonMember(doc, "\u00e4x"), nullptr);  // no case folding beyond ASCII
  EXPECT_EQ(JsonMember(doc, "data"), nullptr);
}

TEST(JsonHtmlEscape, OnlyTheThreeHtmlCharactersChange) {
  EXPECT_EQ(EscapeJsonHtml(R"({"a":"<b>&c"})"), R"({"a":"\u003cb\u003e\u0026c"})");
}

}  // namespace
}  // namespace trel
