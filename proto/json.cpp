/*
 * Reads JSON text into a tree of Values and writes such trees back, compact or indented. The
 * nlohmann parser sends events to Builder, which hangs each value under the innermost open
 * container; a handler returning false ends the parse, and the caller gets an error text instead
 * of a tree. The writers append to a string the caller owns, so their output can be combined piece
 * by piece. Numbers read as floating keep their source text, which the writer prefers over
 * formatting the double again.
 */
#include "proto/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "proto/utf8.hpp"

namespace tarvix::proto::json {

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::boolean;
  v.boolean = b;
  return v;
}
Value Value::from_unsigned(std::uint64_t n) {
  Value v;
  v.kind = Kind::unsigned_integer;
  v.u = n;
  return v;
}
Value Value::from_signed(std::int64_t n) {
  // Non-negative numbers are stored as unsigned, so 5 has the same kind whichever factory made it;
  // operator== depends on this because it compares kinds first.
  if (n >= 0) return from_unsigned(static_cast<std::uint64_t>(n));
  Value v;
  v.kind = Kind::signed_integer;
  v.i = n;
  return v;
}
Value Value::from_double(double d) {
  Value v;
  v.kind = Kind::floating;
  v.f = d;
  return v;
}
Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}
Value Value::array_of(std::vector<Value> items) {
  Value v;
  v.kind = Kind::array;
  v.items = std::move(items);
  return v;
}
Value Value::object_of(std::vector<Member> members) {
  Value v;
  v.kind = Kind::object;
  v.members = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  // With duplicate keys the first member wins. The pointer refers into this Value and lasts only
  // as long as members is left unchanged.
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Numbers of different kinds are unequal, so unsigned 1 differs from floating 1.0. Floating values
// compare by number and ignore the kept text, and object members compare in stored order.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::null:
      return true;
    case Value::Kind::boolean:
      return a.boolean == b.boolean;
    case Value::Kind::unsigned_integer:
      return a.u == b.u;
    case Value::Kind::signed_integer:
      return a.i == b.i;
    case Value::Kind::floating:
      return a.f == b.f;
    case Value::Kind::string:
      return a.text == b.text;
    case Value::Kind::array:
      return a.items == b.items;
    case Value::Kind::object:
      return a.members == b.members;
  }
  return false;
}

namespace {

// Builds the tree from the parser's events with an explicit stack, so that depth costs no
// recursion; the depth limit is checked as containers open.
class Builder {
 public:
  using string_t = std::string;
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using binary_t = nlohmann::json::binary_t;

  Value root;
  std::string error;

  bool null() { return place(Value{}); }
  bool boolean(bool b) { return place(Value::from_bool(b)); }
  bool number_integer(std::int64_t n) { return place(Value::from_signed(n)); }
  bool number_unsigned(std::uint64_t n) { return place(Value::from_unsigned(n)); }
  bool number_float(double d, const std::string& text) {
    Value v = Value::from_double(d);
    // Keeps the digits as read, so 1.10 is written back as 1.10. Integers too large for 64 bits
    // also arrive here and survive through their text.
    v.text = text;
    return place(std::move(v));
  }
  bool string(std::string& s) { return place(Value::from_string(std::move(s))); }
  bool binary(binary_t&) { return false; }  // never produced by the JSON format
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool key(std::string& k) {
    // The key waits here until the next value or container claims it in slot().
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  Value* slot() {
    if (stack_.empty()) return &root;
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::array) return &top.items.emplace_back();
    // Members are appended without looking for the key, so duplicates stay, in source order.
    return &top.members.emplace_back(Member{std::move(key_), Value{}}).value;
  }
  bool place(Value&& v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    // The outermost container opens at stack size 0, so max_depth containers may nest and the next
    // one fails.
    if (static_cast<int>(stack_.size()) >= max_depth) {
      error = "JSON anidado a más de 127 niveles";
      return false;
    }
    Value* v = slot();
    // The kind must be set before children arrive, since slot() uses it to choose between items
    // and members.
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  // Points at the open containers, outermost first. Growing a vector moves its elements, but only
  // the innermost container grows, and none of its children is open then, so these pointers stay
  // valid.
  std::vector<Value*> stack_;
  std::string key_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  // The library skips a byte-order mark at the start; the wire allows only white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("carácter no permitido antes del valor JSON"));
  }
  Builder b;
  // The two flags make text after the value an error and keep comments forbidden.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    return std::unexpected(b.error.empty() ? std::string("JSON mal formado") : std::move(b.error));
  }
  return std::move(b.root);
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  // Bytes from run up to i are pending and need no change; they are copied in one piece when
  // something must be replaced, and once more at the end.
  const auto flush = [&] { out.append(text.substr(run, i - run)); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Zero marks an invalid sequence. Valid UTF-8 joins the pending run and is written
      // unescaped.
      const std::size_t n = utf8_sequence_length(text, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      out.append(replacement_character);
      // This length must be at least 1, or the loop would never advance.
      i += utf8_invalid_length(text, i);
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

namespace {
template <class T>
void write_chars(std::string& out, T v) {
  // Ample for the shortest form of a double or the 20 digits of a 64-bit integer, so the
  // conversion cannot run out of room.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace

void write_unsigned(std::string& out, std::uint64_t v) {
  write_chars(out, v);
}
void write_signed(std::string& out, std::int64_t v) {
  write_chars(out, v);
}
void write_float(std::string& out, float v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0 && std::signbit(v)) {
    out.append("-0.0");  // "-0" would read back as the integer 0 and lose its sign
    return;
  }
  // Stays a float on purpose: 0.1f gives "0.1", while widened to double it would give
  // 0.10000000149011612.
  write_chars(out, v);
}
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  write_chars(out, v);
}
void write_bool(std::string& out, bool v) {
  out.append(v ? "true" : "false");
}

void write_value(std::string& out, const Value& v, KeyOrder order) {
  switch (v.kind) {
    case Value::Kind::null:
      out.append("null");
      return;
    case Value::Kind::boolean:
      write_bool(out, v.boolean);
      return;
    case Value::Kind::unsigned_integer:
      write_unsigned(out, v.u);
      return;
    case Value::Kind::signed_integer:
      write_signed(out, v.i);
      return;
    case Value::Kind::floating:
      if (!v.text.empty()) {
        out.append(v.text);  // checked number text from the reader
      } else {
        write_double(out, v.f);
      }
      return;
    case Value::Kind::string:
      write_string(out, v.text);
      return;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, order);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::object: {
      // Sorting pointers leaves the tree untouched and copies no member. Keys order by byte value,
      // so "Z" comes before "a", and the stable sort keeps duplicate keys in stored order.
      std::vector<const Member*> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      if (order == KeyOrder::sorted) {
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out.push_back('{');
      bool first = true;
      for (const Member* m : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m->key);
        out.push_back(':');
        write_value(out, m->value, order);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_text(const Value& v, KeyOrder order) {
  std::string out;
  write_value(out, v, order);
  return out;
}

namespace {
void new_line(std::string& out, std::size_t level) {
  out.push_back('\n');
  out.append(level * 2, ' ');
}

// Members keep their stored order. Scalars and empty containers fall through to write_value, so an
// empty array stays "[]" on one line.
void write_pretty(std::string& out, const Value& v, std::size_t level) {
  if (v.is_array() && !v.items.empty()) {
    out.push_back('[');
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      if (k) out.push_back(',');
      new_line(out, level + 1);
      write_pretty(out, v.items[k], level + 1);
    }
    // The closing bracket returns to the container's own level, two blanks left of its items.
    new_line(out, level);
    out.push_back(']');
  } else if (v.is_object() && !v.members.empty()) {
    out.push_back('{');
    for (std::size_t k = 0; k < v.members.size(); ++k) {
      if (k) out.push_back(',');
      new_line(out, level + 1);
      write_string(out, v.members[k].key);
      out.append(": ");
      write_pretty(out, v.members[k].value, level + 1);
    }
    new_line(out, level);
    out.push_back('}');
  } else {
    write_value(out, v);
  }
}
}  // namespace

std::string to_pretty_text(const Value& v) {
  std::string out;
  write_pretty(out, v, 0);
  return out;
}

}  // namespace tarvix::proto::json
