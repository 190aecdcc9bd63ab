// Enumerations through their text tables: every text of every enumeration
// of the store round-trips, and anything else is refused by name.
#include "json_enum.h"

#include <gtest/gtest.h>

#include "durable/error.h"
#include "durable/receipt.h"
#include "json_record.h"
#include "materialize.h"

namespace corvane_manager_ha_lab::json {
namespace {

// A test-only enumeration: its table gives two values a further name and leaves the third without
// one, so enum_name is tried both ways.
enum class Light { Red, Amber, Green };

}  // namespace

// The table lists Red, Amber, Green in declaration order; any other order would fail the
// static_assert in enum_entry at first use.
template <>
struct Enum<Light> {
  static constexpr std::string_view name = "Light";
  static constexpr std::array entries = std::to_array<EnumEntry<Light>>({
      {Light::Red, "red", "Stop"},
      {Light::Amber, "amber", "Wait"},
      {Light::Green, "green"},
  });
};

namespace {

template <class E>
class EveryEnumeration : public ::testing::Test {};

using Enumerations =
    ::testing::Types<Light, durable::RefusalReason, durable::ReceiptKind, ConflictKind>;
// The same test runs over the test enumeration and three enumerations of the store.
TYPED_TEST_SUITE(EveryEnumeration, Enumerations);

TYPED_TEST(EveryEnumeration, EachTextRoundTripsAndNamesItsValue) {
  std::size_t index = 0;
  // Each entry's value must equal its position, the same order that enum_entry relies on.
  for (const auto& entry : Enum<TypeParam>::entries) {
    EXPECT_EQ(static_cast<std::size_t>(entry.value), index++);
    EXPECT_EQ(enum_text(entry.value), entry.text);
    // to_json writes the text as a quoted JSON string, and from_json and enum_from_text must give
    // back the same value.
    const std::string written = to_json(entry.value);
    EXPECT_EQ(written, quote(entry.text));
    EXPECT_EQ(from_json<TypeParam>(written), entry.value) << written;
    EXPECT_EQ(enum_from_text<TypeParam>(entry.text), entry.value);
  }
}

TEST(EnumCodec, TheSystemsTexts) {
  EXPECT_EQ(enum_text(durable::RefusalReason::OperationIdReused), "operation_id_reused");
  EXPECT_EQ(enum_text(durable::ReceiptKind::LaboratoryImport), "laboratory_import");
  EXPECT_EQ(enum_text(ConflictKind::SubjectFork), "SubjectFork");
}

TEST(EnumCodec, FurtherNamesWhereTheTableHasThem) {
  EXPECT_EQ(enum_name(Light::Red), "Stop");
  EXPECT_EQ(enum_name(Light::Green), "");
}

TEST(EnumCodec, RefusesAnythingButOneOfItsTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Matching is exact on the text only, so the mixed-case "Red" and the further name "Stop" are
  // refused like any unknown text. The column is the one just past the value: "blue" with its
  // quotes spans columns 1 to 6, so column 7. A value that is not a string gets the type error
  // before any lookup.
  const Case cases[] = {
      {R"("blue")",
       "unknown variant \"blue\", expected one of `red`, `amber`, `green` at line 1 column 7"},
      {R"("Red")",
       "unknown variant \"Red\", expected one of `red`, `amber`, `green` at line 1 column 6"},
      {R"("Stop")",
       "unknown variant \"Stop\", expected one of `red`, `amber`, `green` at line 1 column 7"},
      {R"("")", "unknown variant \"\", expected one of `red`, `amber`, `green` at line 1 column 3"},
      {R"(0)", "invalid type: expected a string Light, found number 0 at line 1 column 2"},
      {R"(null)", "invalid type: expected a string Light, found null at line 1 column 5"},
  };
  for (const Case& c : cases) {
    auto read = from_json<Light>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
  // Lookup is case-sensitive, so this differently cased text is not found.
  EXPECT_FALSE(enum_from_text<durable::RefusalReason>("Invalid_Request"));
}

}  // namespace
}  // namespace corvane_manager_ha_lab::json
