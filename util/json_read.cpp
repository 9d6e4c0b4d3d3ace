// nlohmann/json reports errors by throwing; every call into it that can throw is in this file.
#include "util/json_read.hpp"

#include <charconv>
#include <limits>
#include <sstream>

#include "util/text.hpp"

namespace kelvo {

namespace {

// Only the text after the first "] " is kept; a message that has no "] " is returned whole.
std::string parseErrorText(const std::string& what) {
  // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
  const size_t tag = what.find("] ");
  return tag == std::string::npos ? what : what.substr(tag + 2);
}

bool blank(std::string_view text) {
  return trimSpace(text).empty();
}

// Integers and floats both report "number", so messages do not distinguish between them.
std::string_view typeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "number";
  if (v.is_number()) return "number";
  return "null";
}

// In this library unsigned values also count as integers, hence the first test. Unsigned values up
// to INT64_MAX convert; 9223372036854775808, floats such as 3.0, and non-numbers give nullopt.
std::optional<int64_t> asInt64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return v.get<int64_t>();
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

std::optional<int32_t> parseInt32Key(std::string_view key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The loop stops as soon as the value passes 2^31, so a long run of digits cannot overflow
    // int64. 2^31 itself is let through so that "-2147483648" works; the range test below then
    // rejects "+2147483648".
    if (value > (int64_t{1} << 31)) {
      return std::nullopt;
    }
  }
  value = negative ? -value : value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

} // namespace

// Empty and all-whitespace input both get the same message. Json::parse fails on text that follows
// the value.
Result<Json> parseJson(std::string_view text) {
  if (blank(text)) {
    return fail("unexpected end of JSON input");
  }
  try {
    return Json::parse(toValidUtf8(text));
  } catch (const Json::exception& e) {
    return fail(parseErrorText(e.what()));
  }
}

Result<Json> parseFirstJson(std::string_view text) {
  if (blank(text)) {
    return fail("unexpected end of JSON input");
  }
  try {
    // operator>> reads one value and leaves whatever follows it unread, which is the difference
    // from parseJson.
    std::istringstream in(toValidUtf8(text));
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception& e) {
    return fail(parseErrorText(e.what()));
  }
}

// An exact name match wins over a match by equalFold, whatever their order in the object; when
// there is no exact match, the first name for which equalFold holds is returned.
const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  for (const auto& [name, value] : object.items()) {
    if (name == key) {
      return &value;
    }
  }
  for (const auto& [name, value] : object.items()) {
    if (equalFold(name, key)) {
      return &value;
    }
  }
  return nullptr;
}

// null is accepted as an object with no members. Any other non-object is noted here, and every
// later read then finds no members.
ObjectReader::ObjectReader(const Json& value, std::string_view what) : value_(value) {
  if (!value.is_object() && !value.is_null()) {
    note("cannot decode " + std::string(typeName(value)) + " into " + std::string(what));
  }
}

const Json* ObjectReader::member(std::string_view key) const {
  const Json* v = findMember(value_, key);
  // A member whose value is null counts as absent, so the caller's `out` keeps its value.
  return v == nullptr || v->is_null() ? nullptr : v;
}

void ObjectReader::note(std::string message) {
  // Only the first error is kept; later reads still run and fill what they can.
  if (!error_) {
    error_ = Error{std::move(message), nullptr};
  }
}

void ObjectReader::text(std::string_view key, std::string& out) {
  const Json* v = member(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_string()) {
    note("member \"" + std::string(key) + "\": cannot decode " + std::string(typeName(*v)) + " into a string");
    return;
  }
  out = v->get_ref<const std::string&>();
}

void ObjectReader::int64(std::string_view key, int64_t& out) {
  const Json* v = member(key);
  if (v == nullptr) {
    return;
  }
  const auto number = asInt64(*v);
  if (!number) {
    // A number is shown as its own text, e.g. 1.5 or 18446744073709551615.
    note("member \"" + std::string(key) + "\": cannot decode " +
         (v->is_number() ? v->dump() : std::string(typeName(*v))) + " into a 64-bit integer");
    return;
  }
  out = *number;
}

template <typename Fn>
void ObjectReader::forEachEntry(std::string_view key, std::string_view expected, Fn&& readValue) {
  const Json* v = member(key);
  if (v == nullptr) {
    return;
  }
  if (!v->is_object()) {
    note("member \"" + std::string(key) + "\": cannot decode " + std::string(typeName(*v)) + " into a map");
    return;
  }
  // A bad key or value is noted and skipped, and the remaining entries are still read into `out`.
  for (const auto& [name, item] : v->items()) {
    const auto port = parseInt32Key(name);
    if (!port) {
      note("member \"" + std::string(key) + "\": key \"" + name + "\" is not a 32-bit integer");
    } else if (!readValue(*port, item)) {
      note("member \"" + std::string(key) + "\": value of \"" + name + "\" is not " + std::string(expected));
    }
  }
}

void ObjectReader::intMap(std::string_view key, std::map<int32_t, int32_t>& out) {
  forEachEntry(key, "a 32-bit integer", [&out](int32_t port, const Json& item) {
    const auto number = asInt64(item);
    // A null value is stored as 0.
    if (item.is_null()) {
      out[port] = 0;
    } else if (number && *number >= std::numeric_limits<int32_t>::min() &&
               *number <= std::numeric_limits<int32_t>::max()) {
      out[port] = static_cast<int32_t>(*number);
    } else {
      return false;
    }
    return true;
  });
}

void ObjectReader::textMap(std::string_view key, std::map<int32_t, std::string>& out) {
  forEachEntry(key, "a string", [&out](int32_t port, const Json& item) {
    if (!item.is_string() && !item.is_null()) {
      return false;
    }
    // A null value is stored as an empty string.
    out[port] = item.is_string() ? item.get<std::string>() : std::string();
    return true;
  });
}

Result<void> ObjectReader::result() const {
  if (error_) {
    return std::unexpected(*error_);
  }
  return {};
}

} // namespace kelvo
