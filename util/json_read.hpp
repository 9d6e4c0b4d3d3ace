#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace kelvo {

using Json = nlohmann::ordered_json;

// Parses text that holds exactly one JSON value (white space around it is allowed). Bytes that
// are not valid UTF-8 inside strings read as U+FFFD. Never throws.
Result<Json> parseJson(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows it.
Result<Json> parseFirstJson(std::string_view text);

// The member named `key`: an exact match first, otherwise the first member whose name equals it
// without regard to letter case. Null when `object` is not an object or has no such member.
const Json* findMember(const Json& object, std::string_view key);

// Decodes the members of one JSON object into typed fields. A member that is missing or null
// leaves its field as it was. A member of the wrong type is skipped and its error remembered, so
// the well-typed members are still read; result() then reports the first error.
class ObjectReader {
public:
  // `value` must be an object or null (null reads as an object without members).
  ObjectReader(const Json& value, std::string_view what);

  void text(std::string_view key, std::string& out);
  void int64(std::string_view key, int64_t& out);
  // Objects whose member names are decimal signed 32-bit integers.
  void intMap(std::string_view key, std::map<int32_t, int32_t>& out);
  void textMap(std::string_view key, std::map<int32_t, std::string>& out);

  Result<void> result() const;

private:
  const Json* member(std::string_view key) const;
  // Calls readValue(port, value) for each member of the map `key`; a false return notes that
  // the value is not `expected`.
  template <typename Fn>
  void forEachEntry(std::string_view key, std::string_view expected, Fn&& readValue);
  void note(std::string message);

  const Json& value_;
  std::optional<Error> error_;
};

} // namespace kelvo
