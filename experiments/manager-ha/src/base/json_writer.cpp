/*
 * Turns strings and values into canonical JSON in one growing buffer. append_string escapes a
 * literal by copying unescaped runs whole, and Writer appends tokens while a stack of flags, one
 * per open container, records whether a comma is owed. Callers must pair each begin with its end
 * and follow each key with exactly one value before reading text() or take().
 */
#include "json_writer.h"

namespace corvane_manager_ha_lab::json {

namespace {

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Unescaped bytes are copied in whole runs: for a"b the loop appends "a", writes the escaped
  // quote, sets run to 3, and the final append adds "b".
  std::size_t run = 0;  // start of the characters not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needs_escape(byte)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

// A value right after a key follows its colon with no comma. Otherwise each element of an open
// container but its first gets a comma, and at top level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  nonempty_.push_back(false);
}

// Closing writes no comma: the container already counted as one element of its parent when it was
// opened.
void Writer::end_object() {
  out_.push_back('}');
  nonempty_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  nonempty_.push_back(false);
}

void Writer::end_array() {
  out_.push_back(']');
  nonempty_.pop_back();
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

}  // namespace corvane_manager_ha_lab::json
