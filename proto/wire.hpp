// Declarative wire messages: each message variant and each record is a struct with a table of
// its fields; one generic reader, one generic writer and one debug text serve them all.
//
// A record:
//
//   struct Ice {
//     static constexpr std::string_view debug_name = "Ice";
//     std::string relay;
//     std::uint64_t expires = 0;
//     static constexpr auto wire_fields() {
//       return std::tuple{wire::required("relay", &Ice::relay),
//                         wire::defaulted("expires", &Ice::expires)};
//     }
//     // Optional: also read from the array form (field values by position).
//     static constexpr bool array_form = true;
//   };
//
// A message variant adds `static constexpr std::string_view wire_tag = "hello";`; a variant
// without fields returns `std::tuple<>{}`. A message type is a `std::variant` of its variants;
// an alternative with `static constexpr bool catch_all = true` (such as `wire::Unknown`) is
// chosen for every tag not in the table. The tag's key is "t" unless `TagKey<Variant>` says
// otherwise.
//
// Field kinds follow the member's type:
//   bool; unsigned and signed integers of any width (range checked, no fraction);
//   float (32-bit; any JSON number; null refused; non-finite written as null);
//   std::string (JSON string only); Bytes (standard base64, strict);
//   std::optional<T> (missing or null reads as absent);
//   std::vector<T> (JSON array of T); records (JSON object, or array form when allowed);
//   string enums with an `EnumNames<E>` specialisation; json::Value (any JSON value, written
//   with its object keys in ascending byte order); a kind with a form of its own (a value
//   that is a string in one case and a number in another) gives `wire_read`, `wire_write` and
//   `wire_debug` (see `OwnForm`).
//
// `required` fields refuse a message without them; `defaulted` fields keep the value that the
// struct's member initialiser gives. `Omit::when_empty` leaves a field out when it holds false,
// 0, the empty text or list, or an absent optional; every other field is always written (an
// absent optional as null).
//
// Reading: the tag may stand anywhere; a second tag or a repeated field refuses the message;
// unknown keys are ignored (repeated or not); a field of the wrong kind refuses it.
//
// Tagged from outside: a message type with `externally_tagged<Variant> = true` is written as the
// bare name of a variant without fields ("Stop"), any other as an object of one member whose key
// is the name and whose value holds the fields ({"Kick":{"leg":7}}), or, for a variant whose one
// field is `carried`, that field's value itself ({"Guests":[...]}). Read back, a bare name must
// be a variant without fields, which also reads from {"Stop":null}; the name is `wire_tag`.
// Such a message type may stand as a field of a record.
//
// A type declared where its form is not known gets its table from outside, in `Form<T>`, with
// the same `wire_fields()` (and `wire_tag` for a variant). A field may be written in another
// kind's form through an adapter (`carried<Adapter>`, see `Adapter`). A record with
// `static constexpr bool tuple_form = true` is written and read only as the array of its field
// values by position.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/base64.hpp"
#include "proto/exhaustive.hpp"
#include "proto/json.hpp"

namespace tarvix::proto::wire {

enum class Need : std::uint8_t { required, defaulted };
enum class Omit : std::uint8_t { never, when_empty };

// The default adapter of a field: its member's own kind.
struct Itself {};

template <class C, class M, class Via = Itself>
struct Field {
  using via = Via;
  std::string_view key;
  M C::*member;
  Need need;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Need::required, Omit::never};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member, Omit omit = Omit::never) {
  return {key, member, Need::defaulted, omit};
}
// The one field of an externally tagged variant that carries a value without a key of its own.
template <class Via = Itself, class C, class M>
constexpr Field<C, M, Via> carried(M C::*member) {
  return {{}, member, Need::required, Omit::never};
}

// The catch-all variant: written as an object holding only the tag "unknown".
struct Unknown {
  static constexpr std::string_view wire_tag = "unknown";
  static constexpr std::string_view debug_name = "Unknown";
  static constexpr bool catch_all = true;
  static constexpr auto wire_fields() { return std::tuple<>{}; }
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// Bytes carried as standard base64 text.
struct Bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> v) : std::vector<std::uint8_t>(std::move(v)) {}
};

// A string enum: specialise with the values in declaration order.
//   template <> struct EnumNames<Platform> {
//     static constexpr std::array<EnumName<Platform>, 5> values{{{Platform::Windows, "windows",
//     "Windows"}, ...}};
//     static constexpr std::optional<Platform> fallback = std::nullopt;  // or a catch-all
//   };
template <class E>
struct EnumName {
  E value;
  std::string_view text;
  std::string_view debug;
};
template <class E>
struct EnumNames;

// The key that holds the tag of a message type.
template <class Variant>
struct TagKey {
  static constexpr std::string_view key = "t";
};

// Whether a message type is tagged from outside rather than by TagKey.
template <class Variant>
inline constexpr bool externally_tagged = false;

// The table of a type that does not hold its own: `wire_fields()`, and `wire_tag` for a variant.
template <class T>
struct Form {};

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------
namespace detail {

template <class T>
concept OwnTable = requires {
  T::wire_fields();
};
template <class T>
concept OuterTable = requires {
  Form<T>::wire_fields();
};
template <class T>
concept Record = OwnTable<T> || OuterTable<T>;

template <Record R>
constexpr auto fields_of() {
  if constexpr (OwnTable<R>) {
    return R::wire_fields();
  } else {
    return Form<R>::wire_fields();
  }
}
template <class Alt>
constexpr std::string_view tag_of_alternative() {
  if constexpr (OwnTable<Alt>) {
    return Alt::wire_tag;
  } else {
    return Form<Alt>::wire_tag;
  }
}
template <class T>
concept Tagged = Record<T> && requires {
  T::wire_tag;
};
template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::values;
};
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// A kind with its own JSON form:
//   static Result<void> wire_read(std::string_view key, const json::Value& v, T& out);
//   void wire_write(std::string& out) const;
//   void wire_debug(std::string& out) const;
template <class T>
concept OwnForm = requires(const T& t, std::string& out, const json::Value& v, T& target) {
  t.wire_write(out);
  t.wire_debug(out);
  { T::wire_read(std::string_view{}, v, target) } -> std::same_as<Result<void>>;
};

// An adapter that writes a member of type M in another kind's form:
//   static Result<void> wire_read(std::string_view key, const json::Value& v, M& out);
//   static void wire_write(std::string& out, const M& v);
template <class A, class M>
concept Adapter = requires(std::string& out, const json::Value& v, const M& m, M& target) {
  A::wire_write(out, m);
  { A::wire_read(std::string_view{}, v, target) } -> std::same_as<Result<void>>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept AllowsArrayForm = requires {
  T::array_form;
}
&&T::array_form;
template <class T>
concept CatchAll = requires {
  T::catch_all;
}
&&T::catch_all;
template <class T>
concept TupleForm = requires {
  T::tuple_form;
}
&&T::tuple_form;

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};
template <class T>
concept External = IsVariant<T>::value && externally_tagged<T>;

inline std::unexpected<Error> fail(std::string_view key, std::string_view what) {
  return std::unexpected(Error("el campo «") + std::string(key) + "» " + std::string(what));
}
inline std::unexpected<Error> fail_kind(std::string_view key) {
  return fail(key, "no tiene el tipo esperado");
}

template <class T>
Result<void> read_kind(std::string_view key, const json::Value& v, T& out);
template <class T>
void write_kind(std::string& out, const T& v);
template <class T>
void debug_kind(std::string& out, const T& v);
template <Record R>
Result<void> read_record_into(const json::Value& v, R& out);
template <Record R>
void write_fields(std::string& out, const R& r, bool first);
template <Record R>
void debug_fields(std::string& out, const R& r);
template <Record R>
void write_values(std::string& out, const R& r);
template <External V>
Result<void> read_external(std::string_view key, const json::Value& v, V& out);
template <External V>
void write_external(std::string& out, const V& v);

// Field names and tags are our own plain ASCII names: written without escaping.
inline void write_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
}

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || std::floating_point<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value ||
                       std::same_as<T, Bytes>) {
    return v.empty();
  } else if constexpr (std::same_as<T, json::Value>) {
    return v.is_null();
  } else if constexpr (WireEnum<T> || OwnForm<T> || External<T> || Record<T>) {
    return v == T{};
  } else {
    static_assert(always_false<T>, "no wire kind for this member type");
  }
}

template <Integer T>
Result<void> read_integer(std::string_view key, const json::Value& v, T& out) {
  using L = std::numeric_limits<T>;
  if (v.kind == json::Value::Kind::unsigned_integer) {
    if (v.u > static_cast<std::uint64_t>(L::max())) return fail(key, "está fuera de rango");
    out = static_cast<T>(v.u);
    return {};
  }
  if (v.kind == json::Value::Kind::signed_integer) {
    if constexpr (std::is_unsigned_v<T>) {
      if (v.i < 0) return fail(key, "está fuera de rango");
      out = static_cast<T>(v.i);
    } else {
      if (v.i < static_cast<std::int64_t>(L::min()) || v.i > static_cast<std::int64_t>(L::max()))
        return fail(key, "está fuera de rango");
      out = static_cast<T>(v.i);
    }
    return {};
  }
  return fail_kind(key);
}

// Nearest 32-bit float to the number as written; beyond the range it is infinite.
inline Result<void> read_float(std::string_view key, const json::Value& v, float& out) {
  switch (v.kind) {
    case json::Value::Kind::unsigned_integer:
      out = static_cast<float>(v.u);
      return {};
    case json::Value::Kind::signed_integer:
      out = static_cast<float>(v.i);
      return {};
    case json::Value::Kind::floating: {
      if (v.text.empty()) {
        out = static_cast<float>(v.f);
        return {};
      }
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      float f = 0;
      const auto r = std::from_chars(b, e, f);
      if (r.ec == std::errc::result_out_of_range) {
        if (std::fabs(v.f) >= 1) {
          const float inf = std::numeric_limits<float>::infinity();
          out = std::signbit(v.f) ? -inf : inf;
        } else {
          out = static_cast<float>(v.f);  // underflow: zero or a subnormal
        }
        return {};
      }
      if (r.ec != std::errc{} || r.ptr != e) {
        out = static_cast<float>(v.f);
        return {};
      }
      out = f;
      return {};
    }
    default:
      return fail_kind(key);
  }
}

template <WireEnum E>
Result<void> read_enum(std::string_view key, const json::Value& v, E& out) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.text;
  } else if (v.is_object() && v.members.size() == 1) {
    const json::Value& inner = v.members.front().value;
    if (!(inner.is_null() || (inner.is_object() && inner.members.empty()))) return fail_kind(key);
    name = &v.members.front().key;
  } else {
    return fail_kind(key);
  }
  for (const auto& n : EnumNames<E>::values) {
    if (n.text == *name) {
      out = n.value;
      return {};
    }
  }
  if constexpr (EnumNames<E>::fallback.has_value()) {
    out = *EnumNames<E>::fallback;
    return {};
  } else {
    return fail(key, "no es un valor conocido");
  }
}

template <WireEnum E>
constexpr const EnumName<E>* enum_entry(E e) {
  for (const auto& n : EnumNames<E>::values) {
    if (n.value == e) return &n;
  }
  return nullptr;
}

template <class T>
Result<void> read_kind(std::string_view key, const json::Value& v, T& out) {
  if constexpr (std::same_as<T, bool>) {
    if (v.kind != json::Value::Kind::boolean) return fail_kind(key);
    out = v.boolean;
    return {};
  } else if constexpr (Integer<T>) {
    return read_integer(key, v, out);
  } else if constexpr (std::same_as<T, float>) {
    return read_float(key, v, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (!v.is_string()) return fail_kind(key);
    out = v.text;  // the parser has checked it is valid UTF-8
    return {};
  } else if constexpr (std::same_as<T, Bytes>) {
    if (!v.is_string()) return fail_kind(key);
    auto bytes = base64_decode(v.text);
    if (!bytes) return std::unexpected(Error("bytes mal escritos"));
    out = Bytes(std::move(*bytes));
    return {};
  } else if constexpr (std::same_as<T, json::Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto r = read_kind(key, v, inner); !r) return r;
    out = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return fail_kind(key);
    T list;
    list.reserve(v.items.size());
    for (const auto& item : v.items) {
      typename T::value_type element{};
      if (auto r = read_kind(key, item, element); !r) return r;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else if constexpr (WireEnum<T>) {
    return read_enum(key, v, out);
  } else if constexpr (OwnForm<T>) {
    return T::wire_read(key, v, out);
  } else if constexpr (External<T>) {
    return read_external(key, v, out);
  } else if constexpr (Record<T>) {
    T record{};
    if (auto r = read_record_into(v, record); !r) return r;
    out = std::move(record);
    return {};
  } else {
    static_assert(always_false<T>, "no wire kind for this member type");
  }
}

template <class T>
void write_kind(std::string& out, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    json::write_bool(out, v);
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    json::write_unsigned(out, v);
  } else if constexpr (Integer<T>) {
    json::write_signed(out, v);
  } else if constexpr (std::same_as<T, float>) {
    json::write_float(out, v);
  } else if constexpr (std::same_as<T, std::string>) {
    json::write_string(out, v);
  } else if constexpr (std::same_as<T, Bytes>) {
    json::write_string(out, base64_encode(v));
  } else if constexpr (std::same_as<T, json::Value>) {
    json::write_value(out, v, json::KeyOrder::sorted);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_kind(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write_kind(out, item);
    }
    out.push_back(']');
  } else if constexpr (WireEnum<T>) {
    const auto* e = enum_entry(v);
    json::write_string(out, e ? e->text : std::string_view("unknown"));
  } else if constexpr (OwnForm<T>) {
    v.wire_write(out);
  } else if constexpr (External<T>) {
    write_external(out, v);
  } else if constexpr (Record<T> && TupleForm<T>) {
    write_values(out, v);
  } else if constexpr (Record<T>) {
    out.push_back('{');
    write_fields(out, v, true);
    out.push_back('}');
  } else {
    static_assert(always_false<T>, "no wire kind for this member type");
  }
}

template <class T>
void debug_kind(std::string& out, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (Integer<T> && std::is_unsigned_v<T>) {
    json::write_unsigned(out, v);
  } else if constexpr (Integer<T>) {
    json::write_signed(out, v);
  } else if constexpr (std::same_as<T, float>) {
    if (std::isnan(v)) {
      out.append("NaN");
    } else if (std::isinf(v)) {
      out.append(v > 0 ? "inf" : "-inf");
    } else {
      json::write_float(out, v);
    }
  } else if constexpr (std::same_as<T, std::string>) {
    json::write_string(out, v);
  } else if constexpr (std::same_as<T, Bytes>) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      json::write_unsigned(out, v[i]);
    }
    out.push_back(']');
  } else if constexpr (std::same_as<T, json::Value>) {
    json::write_value(out, v, json::KeyOrder::sorted);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      out.append("Some(");
      debug_kind(out, *v);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.append(", ");
      first = false;
      debug_kind(out, item);
    }
    out.push_back(']');
  } else if constexpr (WireEnum<T>) {
    const auto* e = enum_entry(v);
    out.append(e ? e->debug : std::string_view("?"));
  } else if constexpr (OwnForm<T>) {
    v.wire_debug(out);
  } else if constexpr (Record<T>) {
    out.append(T::debug_name);
    debug_fields(out, v);
  } else {
    static_assert(always_false<T>, "no wire kind for this member type");
  }
}

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(fields_of<R>())>;
}

// Calls fn on each field of R, in declaration order.
template <Record R, class Fn>
void for_each_field(Fn&& fn) {
  static constexpr auto fields = fields_of<R>();
  std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
}

// Whether R's one field is the carried value of an externally tagged variant.
template <Record R>
constexpr bool carries() {
  if constexpr (field_count<R>() == 1) {
    return std::get<0>(fields_of<R>()).key.empty();
  } else {
    return false;
  }
}

template <class F, class M>
Result<void> read_field(const F& f, const json::Value& v, M& member) {
  using Via = typename F::via;
  if constexpr (std::same_as<Via, Itself>) {
    return read_kind(f.key, v, member);
  } else {
    static_assert(Adapter<Via, M>, "the adapter does not read and write this member's type");
    return Via::wire_read(f.key, v, member);
  }
}
template <class F, class M>
void write_field(std::string& out, [[maybe_unused]] const F& f, const M& member) {
  using Via = typename F::via;
  if constexpr (std::same_as<Via, Itself>) {
    write_kind(out, member);
  } else {
    Via::wire_write(out, member);
  }
}

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Index of the field with this key, or npos.
template <Record R>
std::size_t field_index(std::string_view key) {
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields_of<R>());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return npos;
}

// Reads the fields of R from the values found for them (nullptr: missing).
template <Record R>
Result<void> fill_fields(const std::array<const json::Value*, field_count<R>()>& found, R& out) {
  static_assert(!carries<R>(), "a carried value stands only in an externally tagged variant");
  Result<void> result;
  std::size_t i = 0;
  for_each_field<R>([&](const auto& f) {
    if (!result) return;
    const json::Value* v = found[i++];
    if (v == nullptr) {
      if (f.need == Need::required) result = fail(f.key, "falta");
      return;
    }
    result = read_field(f, *v, out.*(f.member));
  });
  return result;
}

// Object form: matches keys to fields; `skip_key` (the tag key) is not a field.
template <Record R>
Result<void> read_object_fields(const json::Value& v, R& out, std::string_view skip_key) {
  std::array<const json::Value*, field_count<R>()> found{};
  for (const auto& m : v.members) {
    if (!skip_key.empty() && m.key == skip_key) continue;
    if constexpr (field_count<R>() > 0) {
      const std::size_t i = field_index<R>(m.key);
      if (i == npos) continue;  // not a field: ignored
      if (found[i] != nullptr) return fail(m.key, "está repetido");
      found[i] = &m.value;
    }
  }
  return fill_fields(found, out);
}

// Array form: field values by position, starting at `first`.
template <Record R>
Result<void> read_array_fields(const json::Value& v, std::size_t first, R& out) {
  if (v.items.size() - first > field_count<R>()) {
    return std::unexpected(Error("la lista tiene más elementos que campos"));
  }
  std::array<const json::Value*, field_count<R>()> found{};
  for (std::size_t i = first; i < v.items.size(); ++i) found[i - first] = &v.items[i];
  return fill_fields(found, out);
}

template <Record R>
Result<void> read_record_into(const json::Value& v, R& out) {
  if constexpr (TupleForm<R>) {
    if (v.is_array()) return read_array_fields(v, 0, out);
    return std::unexpected(Error("se esperaba una lista"));
  } else {
    if (v.is_object()) return read_object_fields(v, out, {});
    if constexpr (AllowsArrayForm<R>) {
      if (v.is_array()) return read_array_fields(v, 0, out);
    }
    return std::unexpected(Error("se esperaba un objeto JSON"));
  }
}

template <Record R>
void write_fields(std::string& out, const R& r, bool first) {
  static_assert(!carries<R>(), "a carried value stands only in an externally tagged variant");
  for_each_field<R>([&](const auto& f) {
    const auto& value = r.*(f.member);
    if (f.omit == Omit::when_empty && is_empty(value)) return;
    if (!first) out.push_back(',');
    first = false;
    write_key(out, f.key);
    write_field(out, f, value);
  });
}

// Tuple form: every field's value by position, none left out.
template <Record R>
void write_values(std::string& out, const R& r) {
  out.push_back('[');
  bool first = true;
  for_each_field<R>([&](const auto& f) {
    if (!first) out.push_back(',');
    first = false;
    write_field(out, f, r.*(f.member));
  });
  out.push_back(']');
}

template <Record R>
void debug_fields(std::string& out, const R& r) {
  if constexpr (field_count<R>() > 0) {
    out.append(" { ");
    bool first = true;
    for_each_field<R>([&](const auto& f) {
      if (!first) out.append(", ");
      first = false;
      out.append(f.key);
      out.append(": ");
      debug_kind(out, r.*(f.member));
    });
    out.append(" }");
  }
}

template <class Variant, std::size_t I = 0>
Result<Variant> read_alternative(std::size_t index, const json::Value& v, bool array_form) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::unexpected(Error("variante desconocida"));
  } else {
    if (index != I) return read_alternative<Variant, I + 1>(index, v, array_form);
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt alt{};
    Result<void> r = array_form ? read_array_fields(v, 1, alt)
                                : read_object_fields(v, alt, TagKey<Variant>::key);
    if (!r) return std::unexpected(std::move(r.error()));
    return Variant(std::in_place_index<I>, std::move(alt));
  }
}

// The index of the alternative for a tag: the catch-all for any tag not in the table.
template <class Variant>
std::optional<std::size_t> alternative_for(std::string_view tag) {
  constexpr std::size_t n = std::variant_size_v<Variant>;
  std::optional<std::size_t> catch_all;
  std::optional<std::size_t> found;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using Alt = std::variant_alternative_t<I, Variant>;
          if constexpr (CatchAll<Alt>) {
            catch_all = I;
          } else {
            if (!found && tag_of_alternative<Alt>() == tag) found = I;
          }
        }(),
        ...);
  }
  (std::make_index_sequence<n>{});
  return found ? found : catch_all;
}

template <class Variant>
consteval bool tags_distinct() {
  constexpr std::size_t n = std::variant_size_v<Variant>;
  const auto tags = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, n>{
        tag_of_alternative<std::variant_alternative_t<I, Variant>>()...};
  }
  (std::make_index_sequence<n>{});
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (tags[i] == tags[j]) return false;
    }
  }
  return true;
}

// The body of an externally tagged variant: nullptr for a bare name.
template <Record Alt>
Result<void> read_external_body(const json::Value* body, Alt& alt) {
  if constexpr (field_count<Alt>() == 0) {
    if (body != nullptr && !body->is_null()) {
      return std::unexpected(Error("la variante no lleva campos"));
    }
    return {};
  } else {
    if (body == nullptr) return std::unexpected(Error("la variante lleva campos"));
    if constexpr (carries<Alt>()) {
      static constexpr auto fields = fields_of<Alt>();
      const auto& f = std::get<0>(fields);
      return read_field(f, *body, alt.*(f.member));
    } else {
      return read_record_into(*body, alt);
    }
  }
}

template <External V>
Result<void> read_external(std::string_view key, const json::Value& v, V& out) {
  static_assert(tags_distinct<V>(), "two variants share a name");
  std::string_view tag;
  const json::Value* body = nullptr;
  if (v.is_string()) {
    tag = v.text;
  } else if (v.is_object() && v.members.size() == 1) {
    tag = v.members.front().key;
    body = &v.members.front().value;
  } else {
    return fail_kind(key);
  }
  Result<void> result = fail(key, "no es una variante conocida");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using Alt = std::variant_alternative_t<I, V>;
          if (tag_of_alternative<Alt>() != tag) return;
          Alt alt{};
          result = read_external_body(body, alt);
          if (result) out.template emplace<I>(std::move(alt));
        }(),
        ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return result;
}

template <External V>
void write_external(std::string& out, const V& v) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        constexpr std::string_view tag = tag_of_alternative<Alt>();
        if constexpr (field_count<Alt>() == 0) {
          out.push_back('"');
          out.append(tag);
          out.push_back('"');
        } else {
          out.push_back('{');
          write_key(out, tag);
          if constexpr (carries<Alt>()) {
            static constexpr auto fields = fields_of<Alt>();
            const auto& f = std::get<0>(fields);
            write_field(out, f, alt.*(f.member));
          } else {
            out.push_back('{');
            write_fields(out, alt, true);
            out.push_back('}');
          }
          out.push_back('}');
        }
      },
      v);
}

}  // namespace detail

// --- the generic reader, writer and debug text ------------------------------------------

// The debug text of an enumeration value ("Customer"), as the messages' debug text writes it.
template <detail::WireEnum E>
constexpr std::string_view debug_name(E e) {
  const auto* entry = detail::enum_entry(e);
  return entry ? entry->debug : std::string_view("Unknown");
}

// Reads a message of type Variant from a JSON value (object form or array form).
template <class Variant>
Result<Variant> read_variant(const json::Value& v) {
  constexpr std::string_view tag_key = TagKey<Variant>::key;
  const json::Value* tag = nullptr;
  bool array_form = false;
  if (v.is_object()) {
    for (const auto& m : v.members) {
      if (m.key != tag_key) continue;
      if (tag != nullptr) return std::unexpected(Error("la etiqueta está repetida"));
      tag = &m.value;
    }
    if (tag == nullptr) return std::unexpected(Error("falta la etiqueta"));
  } else if (v.is_array()) {
    if (v.items.empty()) return std::unexpected(Error("lista vacía"));
    tag = &v.items.front();
    array_form = true;
  } else {
    return std::unexpected(Error("se esperaba un objeto JSON"));
  }
  if (!tag->is_string()) return std::unexpected(Error("la etiqueta no es texto"));
  const auto index = detail::alternative_for<Variant>(tag->text);
  if (!index) return std::unexpected(Error("etiqueta desconocida"));
  return detail::read_alternative<Variant>(*index, v, array_form);
}

// Reads a message of type Variant from one JSON text.
template <class Variant>
Result<Variant> read_variant(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_variant<Variant>(*v);
}

// Appends the compact JSON of a message: tag first, then its fields in declaration order.
template <class Variant>
void write_variant(std::string& out, const Variant& msg) {
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        out.push_back('{');
        detail::write_key(out, TagKey<Variant>::key);
        out.push_back('"');
        out.append(detail::tag_of_alternative<Alt>());
        out.push_back('"');
        detail::write_fields(out, alt, false);
        out.push_back('}');
      },
      msg);
}

template <class Variant>
std::string to_json(const Variant& msg) {
  std::string out;
  out.reserve(128);
  write_variant(out, msg);
  return out;
}

// The message as a held JSON value (for carrying it inside another message).
template <class Variant>
json::Value to_value(const Variant& msg) {
  // Our own writer's output always parses.
  return *json::parse(to_json(msg));
}

// "Name" for a variant without fields, "Name { field: value, ... }" otherwise.
template <class Variant>
std::string debug_text(const Variant& msg) {
  std::string out;
  std::visit(
      [&](const auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        out.append(Alt::debug_name);
        detail::debug_fields(out, alt);
      },
      msg);
  return out;
}

// Records on their own (without a tag).
template <detail::Record R>
Result<R> read_record(const json::Value& v) {
  R r{};
  if (auto res = detail::read_record_into(v, r); !res)
    return std::unexpected(std::move(res.error()));
  return r;
}
template <detail::Record R>
void write_record(std::string& out, const R& r) {
  detail::write_kind(out, r);
}

// Any kind on its own: a record, a list, an externally tagged message.
template <class T>
Result<T> read_json(const json::Value& v) {
  T out{};
  if (auto res = detail::read_kind("valor", v, out); !res) {
    return std::unexpected(std::move(res.error()));
  }
  return out;
}
template <class T>
void write_json(std::string& out, const T& v) {
  detail::write_kind(out, v);
}
// The form of small files people may read (json::to_pretty_text) of a text this writer made.
inline std::string pretty_json(const std::string& compact) {
  // Our own writer's output always parses.
  return json::to_pretty_text(*json::parse(compact));
}
// Any kind as a small file people may read: the same members, one to a line.
template <class T>
std::string to_pretty_json(const T& v) {
  std::string compact;
  write_json(compact, v);
  return pretty_json(compact);
}

// The tag of the variant that a message holds.
template <class Variant>
std::string_view tag_of(const Variant& msg) {
  return std::visit(
      [](const auto& alt) { return detail::tag_of_alternative<std::decay_t<decltype(alt)>>(); },
      msg);
}

}  // namespace tarvix::proto::wire
