// The JSON rules of the whole program, in one place.
//
// Output: compact, records in field order (build them as ordered_json in field
// order), map-like objects sorted by key bytes (build them in sorted order),
// "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// as U+FFFD. An absent list is null, an empty one [].
//
// Input: every text is read in one pass, in time about linear in its size. Invalid
// UTF-8 inside strings reads as U+FFFD, an unpaired surrogate escape as U+FFFD,
// and a number beyond the range of a double as the largest double of its sign
// (so it fails where an integer is read and costs nothing where it is not).
// JsonFields binds keys to fields. Keys match a field exactly, else without
// regard to case; for duplicate keys the last one wins; unknown keys are
// ignored; null leaves a field as it is; integers reject fractions, exponents
// and strings. Strict decoding fails on the first wrongly typed member; lenient
// decoding skips it and takes the rest.
// A failed decode says in Dutch what is wrong, for people: the member and the
// type it must have (`veld "id" moet een getal zijn (in "jobs")`, `veld "escpos"
// moet base64 zijn`), "het geheel moet een object zijn", "geen geldige JSON" or
// "geen JSON (leeg)"; the decoder's own message is the error's detail, for the log.
//
// All functions are thread-safe; a JsonFields object is used by one decode at a
// time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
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
// One JSON string literal with the output rules above (quotes included).
std::string jsonString(std::string_view s);

// Every JSON text from outside the process that is kept as a tree goes through
// these two, which refuse nesting deeper than this while parsing (every
// document the bridge reads is 3 or 4 levels deep); anything malformed is refused.
inline constexpr int kJsonMaxDepth = 64;

// Parses one whole JSON text. On failure the error carries the decoder's text.
Error jsonParse(std::string_view text, Json& out);
// Parses the first JSON value of text and ignores what follows it.
Error jsonParseFirst(std::string_view text, Json& out);

// Reads an integer member: true when v is an integer that fits in int64.
bool jsonInt(const Json& v, int64_t& out);

class JsonFields {
 public:
  JsonFields& str(std::string key, std::string& field);
  JsonFields& i64(std::string key, int64_t& field);
  JsonFields& boolean(std::string key, bool& field);
  // Standard padded base64 text decoded to bytes.
  JsonFields& bytes(std::string key, std::string& field);
  // A list of texts.
  JsonFields& strings(std::string key, std::vector<std::string>& field);
  // A list of records; bind binds one element's fields. A null element is a
  // zero record.
  template <typename T>
  JsonFields& records(std::string key, std::vector<T>& field, std::function<void(JsonFields&, T&)> bind) {
    List list;
    list.clear = [&field] { field.clear(); };
    list.add = [&field, bind](JsonFields* element) {
      field.emplace_back();
      if (element) bind(*element, field.back());
    };
    return add(std::move(key), Kind::Records, nullptr, std::move(list));
  }

  // A list of rows of exactly `width` integers each ([[1,2],[3,4]] for width
  // 2), handed to row one at a time as they are read, so a long list is never
  // held whole; a row of another shape is a wrongly typed member.
  JsonFields& intRows(std::string key, std::size_t width, std::function<void(const std::vector<int64_t>&)> row);

  // Fills the fields from a parsed tree. A top level that is not an object fails.
  Error decode(const Json& obj, bool strict) const;
  // Decodes one whole JSON text straight into the fields, without building a
  // tree: what no field reads is skipped as it is read, whatever its size or
  // depth. A null text sets nothing; any other top level but an object fails,
  // as does a text that is not one JSON value. Lenient decoding reports no
  // error for a wrongly typed member it skipped. On failure the fields may hold
  // part of the text: decode into a fresh record and keep it only on success.
  Error decodeText(std::string_view text, bool strict) const;

 private:
  friend class FieldsSax;
  enum class Kind { Str, I64, Bool, Bytes, Strings, Records, IntRows };
  struct List {
    std::function<void()> clear;
    // Appends a zero element; binds its fields into *element when given.
    std::function<void(JsonFields* element)> add;
  };
  struct Field {
    std::string key;
    Kind kind;
    void* target;
    List list;
    std::size_t width = 0;                                   // IntRows
    std::function<void(const std::vector<int64_t>&)> row;  // IntRows
  };
  JsonFields& add(std::string key, Kind kind, void* target, List list = {});
  // The field for a key: exact match first, else without regard to case.
  const Field* find(std::string_view key) const;

  std::vector<Field> fields_;
};

}  // namespace zd
