// The strict reader and the canonical writer, through small records that use
// every kind of member the system's records use.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json_record.h"
#include "rapidjson/document.h"

namespace corvane_manager_ha_lab::json {
namespace {

struct Inner {
  std::string name;
  std::optional<std::string> note;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Outer gives each reader path one member: 32-bit and 64-bit unsigned integers, a boolean, a
// nested record and a list of records.
struct Outer {
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  bool flag = false;
  Inner inner;
  std::vector<Inner> list;
  friend bool operator==(const Outer&, const Outer&) = default;
};

}  // namespace

template <>
struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::tuple{field("name", &Inner::name), field("note", &Inner::note)};
};

template <>
struct Record<Outer> {
  static constexpr std::string_view name = "Outer";
  // This order is both the writer's output order and the position order of the array form,
  // `[small, big, flag, inner, list]`.
  static constexpr auto fields = std::tuple{
      field("small", &Outer::small), field("big", &Outer::big), field("flag", &Outer::flag),
      field("inner", &Outer::inner), field("list", &Outer::list)};
};

namespace {

std::string read_file(const std::string& path) {
  // Binary mode passes the file's bytes, line endings included, to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The independently computed escaping vector: every code point listed,
// written as one string.
TEST(CanonicalWriter, MatchesTheEscapingVector) {
  rapidjson::Document vectors;
  vectors.Parse(read_file(std::string(CORVANE_TESTDATA_DIR) + "/vectors.json").c_str());
  ASSERT_FALSE(vectors.HasParseError());
  const auto& c = vectors["canonical_string"];
  std::string input;
  // Each code point is encoded as UTF-8 by range: below 0x80 one byte, below 0x800 two, below
  // 0x10000 three, and four otherwise. For example, 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
  // 0xA9.
  for (const auto& cp : c["input_code_points"].GetArray()) {
    unsigned v = cp.GetUint();
    if (v < 0x80) {
      input.push_back(static_cast<char>(v));
    } else if (v < 0x800) {
      input.push_back(static_cast<char>(0xC0 | (v >> 6)));
      input.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      input.push_back(static_cast<char>(0xE0 | (v >> 12)));
      input.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      input.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    } else {
      input.push_back(static_cast<char>(0xF0 | (v >> 18)));
      input.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
      input.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      input.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }
  // The expected text is built with its length, so an embedded NUL in it is kept.
  EXPECT_EQ(quote(input), std::string(c["json"].GetString(), c["json"].GetStringLength()));
}

TEST(CanonicalWriter, EscapesEachByteBelowSpaceAndLeavesTheRest) {
  const std::map<int, std::string> short_forms = {
      {0x08, "\\b"}, {0x09, "\\t"}, {0x0A, "\\n"}, {0x0C, "\\f"}, {0x0D, "\\r"}};
  for (int b = 0; b < 0x20; ++b) {
    const std::string in(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", b);
    const std::string expected = short_forms.contains(b) ? short_forms.at(b) : std::string(hex);
    EXPECT_EQ(quote(in), "\"" + expected + "\"") << "byte " << b;
  }
  // Among these, only the quote and the backslash are escaped. The slash, byte 0x7f and multibyte
  // UTF-8 pass through raw, and the empty string gives just two quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"/", "\"/\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"", "\"\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
}

TEST(CanonicalWriter, WritesRecordsCompactInDeclaredOrderWithNulls) {
  // 18446744073709551615 is the largest 64-bit unsigned value, so `big` must be written digit for
  // digit. `note` is written as null rather than left out.
  Outer value{
      7, 18446744073709551615ull, true, {"a", std::nullopt}, {{"b", "n"}, {"c", std::nullopt}}};
  EXPECT_EQ(to_json(value),
            R"({"small":7,"big":18446744073709551615,"flag":true,"inner":{"name":"a","note":null},)"
            R"("list":[{"name":"b","note":"n"},{"name":"c","note":null}]})");
  // The map is written in its own key order, so "a" comes before "z" however the entries were
  // inserted.
  const std::map<std::string, std::string> map = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(to_json(map), R"({"a":"2","z":"1"})");
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
}

TEST(StrictReader, RoundTripsAndAcceptsAnyMemberOrderAndTheGenericForm) {
  Outer value{1, 2, false, {"x", "y"}, {}};
  // The writer's output must read back to an equal value, including an empty list.
  EXPECT_EQ(from_json<Outer>(to_json(value)), value);
  auto reordered = from_json<Outer>(
      R"( {"list":[],"inner":{"note":"y","name":"x"},"flag":false,"big":2,"small":1} )");
  ASSERT_TRUE(reordered) << reordered.error().text();
  EXPECT_EQ(*reordered, value);
  // In the array form, values are read by position, and the nested Inner is itself an array
  // `["x","y"]`.
  auto generic = from_json<Outer>(R"([1,2,false,["x","y"],[]])");
  ASSERT_TRUE(generic) << generic.error().text();
  EXPECT_EQ(*generic, value);
  auto missing_optional = from_json<Inner>(R"({"name":"x"})");
  ASSERT_TRUE(missing_optional);
  EXPECT_EQ(missing_optional->note, std::nullopt);
}

TEST(StrictReader, NamesTheFaultAndWhereItIs) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"small\":1,\n\"big\":2,\"flag\":true,\"inner\":{\"name\":\"a\"},\"list\":[],\"extra\":1}",
       "unknown member \"extra\", expected one of `small`, `big`, `flag`, `inner`, `list` at line "
       "2 "
       "column 59"},
      {R"({"small":1,"small":2})", "duplicate member \"small\" at line 1 column 19"},
      {R"({"small":1,"big":2,"flag":true,"inner":{"name":"a"}})",
       "missing member `list` in Outer at line 1 column 52"},
      {R"({"small":-1})",
       "member `small`: invalid type: expected unsigned 32-bit integer, found negative number -1 "
       "at line 1 column 12"},
      {R"({"small":4294967296})",
       "member `small`: invalid type: expected unsigned 32-bit integer, found out-of-range integer "
       "4294967296 at line 1 column 20"},
      {R"({"big":18446744073709551616})",
       "member `big`: invalid type: expected unsigned 64-bit integer, found out-of-range integer "
       "18446744073709551616 at line 1 column 28"},
      {R"({"small":1.0})",
       "member `small`: invalid type: expected unsigned 32-bit integer, found floating point "
       "number 1.0 at line 1 column 13"},
      {R"({"small":"1"})",
       "member `small`: invalid type: expected unsigned 32-bit integer, found string \"1\" at line "
       "1 "
       "column 13"},
      {R"({"small":1,"big":2,"flag":true,"inner":{"name":"a"},"list":[{"name":1}]})",
       "member `list[0].name`: invalid type: expected a string, found number 1 at line 1 column "
       "70"},
      {R"([1,2])", "invalid length 2, expected an array of 5 values for Outer at line 1 column 5"},
      {"{\"small\":1",
       "syntax error: Missing a comma or '}' after an object member. at line 1 column 11"},
      {"{} {}",
       "syntax error: The document root must not be followed by other values. at line 1 column 4"},
      {std::string("{}\0", 3),
       "syntax error: trailing characters after the JSON value at line 1 column 3"},
      {"\"\xff\"", "syntax error: Invalid encoding in string. at line 1 column 2"},
      {"", "syntax error: The document is empty. at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = from_json<Outer>(c.input);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error().text(), c.message) << c.input;
  }
}

TEST(StrictReader, RefusesNestingBeyondTheBound) {
  // MAX_NESTING+1 brackets make the builder refuse the last open, while exactly MAX_NESTING must
  // still parse.
  const std::string deep = std::string(MAX_NESTING + 1, '[') + std::string(MAX_NESTING + 1, ']');
  auto result = parse(deep);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("nesting deeper"), std::string::npos);
  const std::string fine = std::string(MAX_NESTING, '[') + std::string(MAX_NESTING, ']');
  EXPECT_TRUE(parse(fine));
}

TEST(StrictReader, KeepsEscapedAndRawUtf8Strings) {
  auto value = parse(R"(["a\u0000b","\u00e9","\ud83d\ude00","é"])");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->items[0].text, std::string("a\0b", 3));
  EXPECT_EQ(value->items[1].text, "\xc3\xa9");
  EXPECT_EQ(value->items[2].text, "\xf0\x9f\x98\x80");
  EXPECT_EQ(value->items[3].text, "\xc3\xa9");
  EXPECT_FALSE(parse(R"(["\ud83d"])"));  // a lone surrogate is not text
}

// A \u escape that names half of a surrogate pair must be refused wherever
// it stands: decoded, it would put bytes that are not UTF-8 into a record.
TEST(StrictReader, RefusesEveryLoneSurrogateEscape) {
  // The cases cover a low half alone, a high half at the end, a high half followed by a plain
  // character, by a non-surrogate escape, by another high half or by an escaped backslash, a
  // reversed pair, and a lone half in a key, in a nested array and after a proper pair.
  const std::string lone[] = {
      R"("\udc00")",       R"("\udfff")",       R"("a\udc00b")",       R"("\ud800")",
      R"("\ud800x")",      R"("\ud800\u0041")", R"("\ud800\ud800")",   R"("\udbff\\")",
      R"("\ude00\ud83d")", R"({"\udc00":1})",   R"({"k":["\udc00"]})", R"("\ud83d\ude00\udc00")",
  };
  for (const std::string& text : lone) {
    auto value = parse(text);
    ASSERT_FALSE(value) << text;
    EXPECT_NE(value.error().message.find("surrogate"), std::string::npos)
        << text << ": " << value.error().text();
  }
  // Escapes just outside the surrogate range, and a proper pair, are text.
  for (const std::string text : {R"("\ud7ff")", R"("\ue000")", R"("\udbff\udfff")"}) {
    EXPECT_TRUE(parse(text)) << text;
  }
}

}  // namespace
}  // namespace corvane_manager_ha_lab::json
