/*
 * Turns JSON text into a tree of Values and formats reading errors. parse runs RapidJSON's SAX
 * reader over a TrackingStream, which tracks line and column as bytes are taken. TreeBuilder turns
 * each event into a Value stamped with the stream's position at that moment, and keeps open
 * containers on its own stack, capped at MAX_NESTING. A handler returns false to stop the parse
 * when the depth is exceeded or a decoded string is not UTF-8. parse then picks its message from
 * the builder's flags, or else from RapidJSON, and refuses anything after the value. Error::within
 * builds member paths outward as an error passes up through nested readers.
 */
#include "json_value.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cassert>

#include "json_writer.h"
#include "utf8.h"

namespace corvane_manager_ha_lab::json {

std::string Error::text() const {
  // An empty member path means the fault is at the top level, so the text starts directly with the
  // message.
  const std::string prefix = member.empty() ? std::string() : "member `" + member + "`: ";
  return prefix + message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// Prepends one step to the path, adding a dot unless the inner path starts with an index. For
// example, "name" within "[0]" gives "[0].name", and that within "list" gives "list[0].name".
Error Error::within(std::string_view step) const {
  Error outer = *this;
  outer.member = std::string(step);
  if (!member.empty()) {
    if (member.front() != '[') outer.member.push_back('.');
    outer.member += member;
  }
  return outer;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "value";
}

Error type_error(const Value& v, std::string_view expected) {
  std::string found(kind_name(v.kind));
  // Strings go through quote, so they show escaped. Numbers show their source text, because a
  // Value keeps a number only as text, which gives "found number 7".
  if (v.is(Kind::String)) found += " " + quote(v.text);
  if (v.is(Kind::Number)) found += " " + v.text;
  return Error{"invalid type: expected " + std::string(expected) + ", found " + found, v.position};
}

namespace {

// A RapidJSON input stream over a byte range that counts lines as it goes.
class TrackingStream {
 public:
  using Ch = char;

  explicit TrackingStream(std::string_view text)
      : begin_(text.data()),
        cur_(text.data()),
        end_(text.data() + text.size()),
        line_start_(text.data()) {}

  // At the end this yields '\0', which the tokenizer reads as end of input. An embedded NUL byte
  // therefore also stops the tokenizer, and parse has to check at_end separately.
  Ch Peek() const { return cur_ == end_ ? '\0' : *cur_; }
  // A newline bumps the line and resets line_start_. Columns are counted in bytes from there, so a
  // multibyte character counts as several columns.
  Ch Take() {
    if (cur_ == end_) return '\0';
    const char c = *cur_++;
    if (c == '\n') {
      ++line_;
      line_start_ = cur_;
    }
    return c;
  }
  // RapidJSON records this byte offset as the error offset, which locate later turns into a line
  // and column.
  std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
  bool at_end() const { return cur_ == end_; }

  Position position() const {
    // This is the 1-based column of the next unread byte, so a value stamped just after its token
    // points one past that token's last character.
    return Position{line_, static_cast<std::size_t>(cur_ - line_start_) + 1};
  }

  // Output side is never used: the reader does not parse in place.
  Ch* PutBegin() {
    assert(false);
    return nullptr;
  }
  void Put(Ch) { assert(false); }
  void Flush() { assert(false); }
  std::size_t PutEnd(Ch*) {
    assert(false);
    return 0;
  }

 private:
  const char* begin_;
  const char* cur_;
  const char* end_;
  const char* line_start_;
  std::size_t line_ = 1;
};

// Recounts lines and columns from the start of the text up to a byte offset. For example, offset
// 10 on a single line gives column 11. An offset past the end stops at the end of the text.
Position locate(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Builds the tree from SAX events. Containers under construction live on an
// explicit stack so that nesting depth is bounded by MAX_NESTING.
class TreeBuilder {
 public:
  explicit TreeBuilder(const TrackingStream& stream) : stream_(stream) {}

  // Each scalar handler runs after its token is consumed. For `{"kind":7` the number is stamped at
  // column 10, just past the `7`.
  bool Null() { return add(scalar(Kind::Null)); }
  bool Bool(bool b) {
    Value v = scalar(Kind::Boolean);
    v.boolean = b;
    return add(std::move(v));
  }
  // Only RawNumber is reached with kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // The number is kept as its source text, so the readers judge its range and form. Values such as
  // 4294967296 or 1.0 therefore reach them unchanged.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Value v = scalar(Kind::Number);
    v.text.assign(s, n);
    return add(std::move(v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!decoded_text_ok(s, n)) return false;
    Value v = scalar(Kind::String);
    v.text.assign(s, n);
    return add(std::move(v));
  }
  bool StartObject() { return open(Kind::Object); }
  // Appends a member whose value is still empty, and the next value's add fills it in. The member
  // is stamped just past its key, so a duplicate `"kind"` whose key ends at column 23 reports
  // column 24.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!decoded_text_ok(s, n)) return false;
    Member m;
    m.name.assign(s, n);
    m.position = stream_.position();
    stack_.back().members.push_back(std::move(m));
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Kind::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool too_deep() const { return too_deep_; }
  bool lone_surrogate() const { return lone_surrogate_; }
  Value take_root() { return std::move(root_); }

 private:
  // The input's own bytes are validated by the tokenizer, but a \u escape
  // naming half of a surrogate pair decodes to bytes that are not UTF-8.
  // Such a text must never reach a record: stored, it would fail every
  // later verification of the store.
  bool decoded_text_ok(const char* s, rapidjson::SizeType n) {
    if (is_valid_utf8(std::string_view(s, n))) return true;
    lone_surrogate_ = true;
    return false;
  }

  Value scalar(Kind kind) const {
    Value v;
    v.kind = kind;
    v.position = stream_.position();
    return v;
  }

  bool open(Kind kind) {
    // Allows exactly MAX_NESTING open containers. Opening one more sets too_deep_ and stops the
    // parse.
    if (stack_.size() >= MAX_NESTING) {
      too_deep_ = true;
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // The position is taken when the closing handler runs, which the expected errors place at the
    // closing bracket itself. A bare `[]` gets column 2, and a missing member is reported at the
    // object's closing brace.
    v.position = stream_.position();
    return add(std::move(v));
  }

  bool add(Value v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(v));
    } else {
      // In an object, the value belongs to the member that Key pushed just before it.
      parent.members.back().value = std::move(v);
    }
    return true;
  }

  const TrackingStream& stream_;
  std::vector<Value> stack_;
  Value root_;
  bool too_deep_ = false;
  bool lone_surrogate_ = false;
};

}  // namespace

[[nodiscard]] std::expected<Value, Error> parse(std::string_view text) {
  TrackingStream stream(text);
  TreeBuilder builder(stream);
  rapidjson::Reader reader;
  constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag |
                             rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<flags>(stream, builder);
  if (result.IsError()) {
    // A handler that returns false makes RapidJSON report a generic termination. The builder's
    // flags are checked first so the message names the real cause.
    if (builder.too_deep()) {
      return std::unexpected(Error{"nesting deeper than " + std::to_string(MAX_NESTING) + " levels",
                                   locate(text, result.Offset())});
    }
    if (builder.lone_surrogate()) {
      // Uses the stream's position, just past the string or key whose decoded text failed, rather
      // than RapidJSON's offset.
      return std::unexpected(
          Error{"syntax error: the string escapes a lone surrogate", stream.position()});
    }
    return std::unexpected(
        Error{std::string("syntax error: ") + rapidjson::GetParseError_En(result.Code()),
              locate(text, result.Offset())});
  }
  // The tokenizer treats a NUL byte as the end of input; anything after the
  // value, NUL included, is trailing data.
  if (!stream.at_end()) {
    return std::unexpected(
        Error{"syntax error: trailing characters after the JSON value", stream.position()});
  }
  return builder.take_root();
}

}  // namespace corvane_manager_ha_lab::json
