// Tagged unions through their variant table: every form a reader may meet,
// and the object form the writer always produces.
#include "json_tagged.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "json_record.h"

namespace corvane_manager_ha_lab::json {
namespace {

// Circle has a single unsigned member, so its array form is exactly `[tag, radius]` and a shorter
// array is a length error.
struct Circle {
  std::uint32_t radius = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
// The optional `note` may be left out of the object form, reads as nullopt when absent, and is
// written as null.
struct Label {
  std::string text;
  std::optional<std::string> note;
  friend bool operator==(const Label&, const Label&) = default;
};
// With no members, the object form is just `{"kind":"empty"}` and the array form is the tag alone.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The same alternatives once with and once without the generic array form.
struct Shape {
  std::variant<Circle, Label, Empty> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};
// This type is the same union as Shape except that array_form is false, so the same array text
// must be refused here.
struct ObjectOnlyShape {
  std::variant<Circle, Label, Empty> value;
  friend bool operator==(const ObjectOnlyShape&, const ObjectOnlyShape&) = default;
};

}  // namespace

template <>
struct Record<Circle> {
  static constexpr std::string_view name = "Circle";
  static constexpr auto fields = std::tuple{field("radius", &Circle::radius)};
};
template <>
struct Record<Label> {
  static constexpr std::string_view name = "Label";
  static constexpr auto fields =
      std::tuple{field("text", &Label::text), field("note", &Label::note)};
};
template <>
struct Record<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Tagged<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = std::tuple{
      alternative<Circle>("circle"), alternative<Label>("label"), alternative<Empty>("empty")};
  // Lets read_tagged also accept `[tag, values...]`. The writer emits the object form whatever
  // this flag says.
  static constexpr bool array_form = true;
  static constexpr auto value = &Shape::value;
};
template <>
struct Tagged<ObjectOnlyShape> {
  static constexpr std::string_view name = "ObjectOnlyShape";
  static constexpr std::string_view tag = "kind";
  static constexpr auto alternatives = std::tuple{
      alternative<Circle>("circle"), alternative<Label>("label"), alternative<Empty>("empty")};
  static constexpr bool array_form = false;
  static constexpr auto value = &ObjectOnlyShape::value;
};

// A union over `Variant` whose tag texts are declared for `Listed`, in that
// order: the declarations a reader or writer must refuse to build are the
// ones that name other alternatives, or the same in another order.
namespace {
// The Listed pack only feeds the Tagged specialization below; the struct itself holds just the
// variant.
template <class Variant, class... Listed>
struct Declared {
  Variant value;
};
}  // namespace
template <class Variant, class... Listed>
struct Tagged<Declared<Variant, Listed...>> {
  static constexpr std::string_view name = "Declared";
  static constexpr std::string_view tag = "kind";
  // Each listed type's tag text is its Record name, so repeating or reordering the pack pairs a
  // text with the wrong variant index.
  static constexpr auto alternatives = std::tuple{alternative<Listed>(Record<Listed>::name)...};
  static constexpr bool array_form = false;
  static constexpr auto value = &Declared<Variant, Listed...>::value;
};

using Shapes = std::variant<Circle, Label, Empty>;
static_assert(tags_in_variant_order<Shape>());
static_assert(tags_in_variant_order<Declared<Shapes, Circle, Label, Empty>>());
// Two texts swapped: the text "Label" would read a Circle.
static_assert(!tags_in_variant_order<Declared<Shapes, Label, Circle, Empty>>());
// A text missing, a text too many, the last text given to Label again.
static_assert(!tags_in_variant_order<Declared<Shapes, Circle, Label>>());
// The variant has two alternatives but three texts are given. The size comparison fails before any
// type is compared.
static_assert(
    !tags_in_variant_order<Declared<std::variant<Circle, Label>, Circle, Label, Empty>>());
static_assert(!tags_in_variant_order<Declared<Shapes, Circle, Label, Label>>());

namespace {

// Since an absent note reads as nullopt, objects with `"note":null` and objects without `note`
// both compare equal to this.
const Label LABEL{"t", std::nullopt};

TEST(TaggedUnion, ReadsTheTagInEveryPositionAndTheArrayForm) {
  struct Case {
    std::string text;
    Shape expected;
  };
  // The cases put the tag first, in the middle and last, and give the note as null, as text and
  // not at all. In the array form, the values follow the tag in declared field order and null
  // fills the optional.
  const Case cases[] = {
      {R"({"kind":"label","text":"t","note":null})", {LABEL}},
      {R"({"text":"t","kind":"label","note":null})", {LABEL}},
      {R"({"text":"t","note":null,"kind":"label"})", {LABEL}},
      {R"({"note":"n","text":"t","kind":"label"})", {Label{"t", "n"}}},
      {R"({"kind":"label","text":"t"})", {LABEL}},
      {R"({"radius":7,"kind":"circle"})", {Circle{7}}},
      {R"({"kind":"empty"})", {Empty{}}},
      {R"(["label","t",null])", {LABEL}},
      {R"(["circle",7])", {Circle{7}}},
      {R"(["empty"])", {Empty{}}},
  };
  for (const Case& c : cases) {
    auto read = from_json<Shape>(c.text);
    // ASSERT ends this test on a failed read, so `*read` is never taken from an error.
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(TaggedUnion, RefusesWithTheFaultAndItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // For `{"kind":"square"` the tag value's position is column 17, just past its closing quote.
  // Only the object form is prefixed with member `kind`, because read_tagged adds that step only
  // for objects. Member faults come from the chosen alternative's own record reader. An empty
  // array cannot hold a tag, and a bare string is neither accepted form.
  const Case cases[] = {
      {R"({"kind":"square","radius":1})",
       "member `kind`: unknown variant \"square\", expected one of `circle`, `label`, `empty` "
       "at line 1 column 17"},
      {R"(["square",1])",
       "unknown variant \"square\", expected one of `circle`, `label`, `empty` at line 1 column "
       "10"},
      {R"({"kind":"label","note":null})", "missing member `text` in Label at line 1 column 28"},
      {R"({"kind":"circle","radius":1,"colour":"red"})",
       "unknown member \"colour\", expected one of `radius` at line 1 column 37"},
      {R"({"kind":"empty","radius":1})",
       "unknown member \"radius\", expected no other member at line 1 column 25"},
      {R"({"kind":"circle","radius":1,"radius":2})",
       "duplicate member \"radius\" at line 1 column 37"},
      {R"({"kind":"circle","kind":"circle","radius":1})",
       "duplicate member \"kind\" at line 1 column 24"},
      {R"({"radius":1})", "missing member `kind` in Shape at line 1 column 12"},
      {R"({"kind":7,"radius":1})",
       "member `kind`: invalid type: expected a string, found number 7 at line 1 column 10"},
      {R"({"kind":"circle","radius":-1})",
       "member `radius`: invalid type: expected unsigned 32-bit integer, found negative number -1 "
       "at line 1 column 29"},
      {R"(["circle"])",
       "invalid length 1, expected an array of 2 values for Circle at line 1 column 10"},
      {R"([])",
       "invalid length 0, expected an array starting with the `kind` of Shape at line 1 column 2"},
      {R"([7])",
       "member `kind`: invalid type: expected a string, found number 7 at line 1 column 3"},
      {R"("circle")",
       "invalid type: expected an object Shape, found string \"circle\" at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto read = from_json<Shape>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
}

// The object-only type still accepts the tag in any position, here after the members.
TEST(TaggedUnion, ArrayFormOnlyWhereTheFormatAllowsIt) {
  EXPECT_TRUE(from_json<Shape>(R"(["circle",1])"));
  EXPECT_FALSE(from_json<ObjectOnlyShape>(R"(["circle",1])"));
  EXPECT_EQ(from_json<ObjectOnlyShape>(R"({"radius":1,"kind":"circle"})"),
            ObjectOnlyShape{Circle{1}});
}

// The tag is written first whatever the field order, an absent note is written as null, and Empty
// writes only the tag.
TEST(TaggedUnion, WritesTheTagFirstThenTheMembersInDeclaredOrder) {
  EXPECT_EQ(to_json(Shape{Label{"t", "n"}}), R"({"kind":"label","text":"t","note":"n"})");
  EXPECT_EQ(to_json(Shape{LABEL}), R"({"kind":"label","text":"t","note":null})");
  EXPECT_EQ(to_json(Shape{Circle{7}}), R"({"kind":"circle","radius":7})");
  EXPECT_EQ(to_json(Shape{Empty{}}), R"({"kind":"empty"})");
}

}  // namespace
}  // namespace corvane_manager_ha_lab::json
