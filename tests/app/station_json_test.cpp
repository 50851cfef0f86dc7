// The station's JSON: what it writes parses back to the same values, hostile or malformed
// lines are refused, and the image digest is the standard SHA-256.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/station_json.h"
#include "app/station_sha256.h"

namespace drover {
namespace {

// The value mixes a quote, a backslash, a tab, a newline, a control byte and a two-byte UTF-8
// sequence, so escaping must cover each of them for the record to parse back unchanged.
TEST(StationJson, WrittenRecordsParseBack) {
  const std::string odd = std::string("quote \" backslash \\ tab \t newline \n ctrl ") + '\x01' + " utf8 \xC3\xA9";
  const std::string text = CJsonObject()
                               .Str("text", odd)
                               .Int("id", 41512)
                               .Int("negative", -7)
                               .Num("seconds", 1.5)
                               .Bool("pass", true)
                               .Null("none")
                               .Raw("list", "[1,{\"a\":false}]")
                               .Text();
  // A raw newline inside a record would split one JSON Lines record over two lines.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one record, one line";
  const std::optional<JsonValue> v = ParseJson(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Str("text"), odd);
  EXPECT_EQ(v->Num("id"), 41512);
  EXPECT_EQ(v->Num("negative"), -7);
  EXPECT_EQ(v->Num("seconds"), 1.5);
  EXPECT_TRUE(v->Flag("pass"));
  EXPECT_EQ((*v)["none"].kind, JsonValue::Kind::Null);
  ASSERT_EQ((*v)["list"].items.size(), 2u);
  EXPECT_FALSE((*v)["list"].items[1].Flag("a"));
  // A missing key reads as Null, the same as an explicit null, rather than failing.
  EXPECT_EQ((*v)["absent"].kind, JsonValue::Kind::Null);
}

// Refused: empty or truncated text, a missing value or colon, trailing commas, single quotes, text
// after the value, bad literals, numbers like 01x or "1.", unknown or short escapes, a raw newline
// in a string, and nesting 100 levels deep.
TEST(StationJson, MalformedTextIsRefused) {
  const std::vector<std::string> bad = {
      "", "{", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "{'a':1}", "{\"a\":1} x", "\"unterminated",
      "{\"a\":tru}", "{\"a\":01x}", "{\"a\":1.}", "{\"a\":\"\\q\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"raw\nline\"}",
      std::string(100, '[') + std::string(100, ']'),  // nested beyond the depth bound
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(ParseJson(text));
  }
  // Surrounding whitespace and top-level scalars such as a number or a string are accepted.
  for (const std::string text : {" {} ", "[]", "0", "-1.25e3", "\"\\u00e9\"", "{\"a\":[true,false,null]}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseJson(text));
  }
}

TEST(StationSha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The input is hashed as raw bytes. The million-byte case runs through many 64-byte blocks
  // before the final padding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(Sha256Hex(std::vector<std::uint8_t>(c.input.begin(), c.input.end())), c.digest);
  }
}

}  // namespace
}  // namespace drover
