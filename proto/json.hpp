// Wire JSON: one reader and one writer for every wire message of the system.
//
// Reading goes through nlohmann/json's strict SAX parser into `Value`, a tree that keeps the
// order of object keys and every duplicate, and keeps unsigned, signed and float numbers
// apart. `parse` accepts exactly one JSON value (RFC 8259, valid UTF-8, no comments),
// surrounded only by blanks, tabs, line feeds and carriage returns, nested at most 127 deep.
//
// Writing is our own: compact, no blanks, strings escaped in one fixed way, 32-bit floats in
// the shortest form that reads back to the same value (non-finite as null). Text that is not
// valid UTF-8 is written with U+FFFD in place of each broken sequence, so writing never fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::proto::json {

struct Member;

// A JSON value as read (or built to be written).
struct Value {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    string,
    array,
    object
  };

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (the reader gives it to negative integers only)
  double f = 0;         // floating
  // string: its text; floating: the number's text as read (empty when built in code), so that
  // a 32-bit float field is rounded once, from the text, and a held value is written back as is.
  std::string text;
  std::vector<Value> items;     // array
  std::vector<Member> members;  // object, in the order read, duplicates included

  static Value null_value();
  static Value from_bool(bool b);
  static Value from_unsigned(std::uint64_t v);
  static Value from_signed(std::int64_t v);  // negative values only stay signed
  static Value from_double(double v);
  static Value from_string(std::string s);
  static Value array_of(std::vector<Value> items);
  static Value object_of(std::vector<Member> members);

  bool is_null() const { return kind == Kind::null; }
  bool is_string() const { return kind == Kind::string; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  // The first member with this key, or nullptr (objects only).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value Value::null_value() {
  return {};
}

inline constexpr int max_depth = 127;

// Reads exactly one JSON value; the error is the JSON reader's own wording.
std::expected<Value, std::string> parse(std::string_view text);

// --- writing ---------------------------------------------------------------------------

// Appends text as a JSON string: quotation mark and backslash escaped with a backslash;
// U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; other controls below U+0020 as
// \u00xx (lower-case hex); everything else unchanged, invalid UTF-8 replaced by U+FFFD.
void write_string(std::string& out, std::string_view text);
void write_unsigned(std::string& out, std::uint64_t v);
void write_signed(std::string& out, std::int64_t v);
// Shortest text that reads back to the same 32-bit value; null when not finite.
void write_float(std::string& out, float v);
// Shortest text that reads back to the same double; null when not finite.
void write_double(std::string& out, double v);
void write_bool(std::string& out, bool v);

enum class KeyOrder : std::uint8_t {
  as_held,  // object members in the order they are held
  sorted,   // object members in ascending byte order of their keys, at every depth
};
// Writes a held value compactly. A float read from text is written as that text.
void write_value(std::string& out, const Value& v, KeyOrder order = KeyOrder::as_held);
std::string to_text(const Value& v, KeyOrder order = KeyOrder::as_held);

// The pretty form of small files people may read: each element on its own line, indented by two
// spaces per level, ": " after a key, "{}" and "[]" when empty, no line end after the last
// bracket. Members in the order they are held.
std::string to_pretty_text(const Value& v);

}  // namespace tarvix::proto::json
