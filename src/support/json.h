// The JSON rules of the whole program, in one place.
//
// Output: compact, records in field order (build them as ordered_json in field
// order), map-like objects sorted by key bytes (build them in sorted order),
// "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// as U+FFFD. An absent list is null, an empty one [].
//
// Input: JsonFields binds keys to fields. Keys match a field exactly, else
// without regard to case; for duplicate keys the last one wins; unknown keys are
// ignored; null leaves a field as it is; integers reject fractions, exponents
// and strings. Strict decoding fails on the first wrongly typed member; lenient
// decoding skips it and takes the rest.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace zd {

using Json = nlohmann::ordered_json;

// Compact text, no newline at the end.
std::string jsonCompact(const Json& v);
// Indented by two blanks per level, no newline at the end (the configuration file).
std::string jsonIndented(const Json& v);

// Every JSON text from outside the process goes through these two, which
// refuse nesting deeper than this while parsing (every document the bridge
// reads is 3 or 4 levels deep), and read an unpaired surrogate escape as
// U+FFFD; anything else malformed is refused.
inline constexpr int kJsonMaxDepth = 64;

// Parses one whole JSON text. On failure the error carries the decoder's text.
Error jsonParse(std::string_view text, Json& out);
// Parses the first JSON value of text and ignores what follows it.
Error jsonParseFirst(std::string_view text, Json& out);

// Reads an integer member: true when v is an integer that fits in int64.
bool jsonInt(const Json& v, int64_t& out);

class JsonFields {
 public:
  // Each setter returns false when the value has the wrong type.
  using Setter = std::function<bool(const Json&, bool strict)>;

  JsonFields& str(std::string key, std::string& field);
  JsonFields& i64(std::string key, int64_t& field);
  JsonFields& boolean(std::string key, bool& field);
  // Standard padded base64 text decoded to bytes.
  JsonFields& bytes(std::string key, std::string& field);
  // A list of texts.
  JsonFields& strings(std::string key, std::vector<std::string>& field);
  // Anything else; the setter decodes nested records with the same strictness.
  JsonFields& custom(std::string key, Setter setter);

  // Fills the fields from obj. A non-object fails (and sets nothing).
  Error decode(const Json& obj, bool strict) const;

 private:
  struct Field {
    std::string key;
    Setter set;
  };
  std::vector<Field> fields_;
};

// Decodes a JSON array whose elements are records, with `bind` binding one
// element's fields. Used for lists of records inside a record.
template <typename T>
JsonFields::Setter jsonRecordList(std::vector<T>& field,
                                  std::function<void(JsonFields&, T&)> bind) {
  return [&field, bind](const Json& v, bool strict) {
    if (!v.is_array()) return false;
    std::vector<T> list;
    bool allGood = true;
    for (const auto& el : v) {
      T item{};
      if (!el.is_null()) {
        JsonFields f;
        bind(f, item);
        if (f.decode(el, strict)) {
          if (strict) return false;
          allGood = false;
        }
      }
      list.push_back(std::move(item));
    }
    field = std::move(list);
    return allGood || !strict;
  };
}

}  // namespace zd
