// The text of a page's call read whatever it holds, so that every call is answered, and the text
// of an answer made readable for the page.
#include <gtest/gtest.h>

#include <string>

#include "framework/page_message.hpp"

namespace pelzan::framework {
namespace {

std::string deep(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

// Messages as the bridge writes them (its token and number first), each with what it is refused
// for; the token and number are read all the same.
TEST(PageMessage, AnUnreadableCallIsAnsweredWithWhyItCannotBeRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string refused;
  };
  const std::string front = R"({"page":"p-1","id":7,"cmd":"echo","args":)";
  const Case cases[] = {
      {"a lone high surrogate in a value", front + R"({"text":"ab\ud83d"}})",
       R"(invalid bridge message: an unpaired UTF-16 surrogate (\ud83d))"},
      {"a lone low surrogate in a value", front + R"({"text":"\ude00cd"}})",
       R"(invalid bridge message: an unpaired UTF-16 surrogate (\ude00))"},
      {"a lone high surrogate in a key", front + R"({"k\uD800":1}})",
       R"(invalid bridge message: an unpaired UTF-16 surrogate (\uD800))"},
      {"a lone low surrogate in a key", front + R"({"\uDFFF":1}})",
       R"(invalid bridge message: an unpaired UTF-16 surrogate (\uDFFF))"},
      {"a high surrogate followed by another high one", front + R"({"t":"\ud83d\ud83d\ude00"}})",
       R"(invalid bridge message: an unpaired UTF-16 surrogate (\ud83d))"},
      {"a surrogate encoded on its own as bytes", front + "{\"t\":\"a\xED\xA0\xBD\"}}", "invalid bridge message: not UTF-8 text"},
      {"a stray continuation byte", front + "{\"t\":\"\x80\"}}", "invalid bridge message: not UTF-8 text"},
      {"a sequence cut short", front + "{\"t\":\"\xE6\x96\"}}", "invalid bridge message: not UTF-8 text"},
      {"nested too deep", front + "{\"v\":" + deep(200) + "}}", "invalid bridge message: nested deeper than 128 levels"},
      {"too deep and a surrogate", front + "{\"v\":" + deep(200) + ",\"t\":\"\\ud800\"}}",
       "invalid bridge message: nested deeper than 128 levels"},
      {"not JSON after the front", front + "{\"t\":}", "invalid bridge message: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = read_page_call(c.text);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->page, "p-1");
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->refused, c.refused);
  }
}

TEST(PageMessage, AReadableCallKeepsItsArgumentsAndPairedSurrogates) {
  const auto call = read_page_call(R"({"page":"p","id":3,"cmd":"save","args":{"text":"\ud83d\ude00 ok","b":"ä"}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->refused, "");
  EXPECT_EQ(call->id, 3);
  EXPECT_EQ(call->message["args"]["text"], "\xF0\x9F\x98\x80 ok");
  // A backslash before a u is no escape of a surrogate.
  EXPECT_EQ(unpaired_surrogate_escape(R"({"t":"\\ud800"})"), std::nullopt);
  EXPECT_EQ(unpaired_surrogate_escape(R"({"t":"\ud800"})"), "d800");
}

// Without its token and number no answer could reach the page: nothing.
TEST(PageMessage, AMessageThatNamesNoCallIsNotAnswered) {
  for (const std::string& text : {std::string(R"({"cmd":"echo","args":{"t":"\ud800"}})"), std::string("[1,2]"),
                                 std::string("\"page\""), std::string(R"({"page":"p","cmd":"x"})"),
                                 std::string("{\"id\":1,\"page\":\"\xff\"}"), std::string("")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_page_call(text));
  }
}

TEST(PageMessage, AnAnswerWithASurrogateOnItsOwnGoesAsItsEscape) {
  struct Case {
    std::string text;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {R"({"ok":true,"value":"plain ✓"})", R"({"ok":true,"value":"plain ✓"})"},
      // The first half of 😀 (U+D83D) encoded on its own, then its second half (U+DE00) alone.
      {"{\"ok\":true,\"value\":\"cut \xED\xA0\xBD\"}", R"({"ok":true,"value":"cut \ud83d"})"},
      {"[\"\xED\xB8\x80 end\"]", R"(["\ude00 end"])"},
      {"[\"\xED\xA0\xBD\xED\xB8\x80\"]", R"(["\ud83d\ude00"])"},
      {"[\"\xff\"]", std::nullopt},
      {"[\"\xED\xA0\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(page_json_text(c.text), c.sent);
  }
}

// An event's payload: JSON but for half a pair on its own is sent, escaped; anything else that is
// not JSON is refused.
TEST(PageMessage, AnEventPayloadWithHalfAPairIsJsonForThePage) {
  EXPECT_EQ(json_but_for_lone_surrogates(R"({"a":[1,"ok"]})"), R"({"a":[1,"ok"]})");
  EXPECT_EQ(json_but_for_lone_surrogates("\"\xED\xA0\xBD cut\""), R"("\ud83d cut")");
  EXPECT_EQ(json_but_for_lone_surrogates(R"(["\ude00", "\ud83d\ude00", "x\ud800"])"), R"(["\ude00", "\ud83d\ude00", "x\ud800"])");
  EXPECT_EQ(json_but_for_lone_surrogates(R"(["\ud800",])"), std::nullopt);
  EXPECT_EQ(json_but_for_lone_surrogates("[\"\xff\"]"), std::nullopt);
  EXPECT_EQ(json_but_for_lone_surrogates("{"), std::nullopt);
}

}  // namespace
}  // namespace pelzan::framework
