#include "support/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>

#include "support/text.h"

namespace zd {

namespace {

// <, > and & only occur inside strings in dumped JSON, so replacing them in the
// text is safe; so are the raw U+2028/U+2029 byte sequences.
std::string escapeForHtml(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
               static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const Json& v, int indent) {
  return escapeForHtml(v.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

std::string jsonCompact(const Json& v) { return dump(v, -1); }

std::string jsonIndented(const Json& v) { return dump(v, 2); }

std::string jsonString(std::string_view s) { return dump(Json(std::string(s)), -1); }

namespace {

// The code unit of the four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int d = hexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int cu) { return cu >= 0xD800 && cu <= 0xDBFF; }
bool isLow(int cu) { return cu >= 0xDC00 && cu <= 0xDFFF; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether a JSON number lies beyond the range of a double. Fewer than 309
// digits without an exponent always fit.
bool overflowsDouble(std::string_view t) {
  if (t.size() < 309 && t.find_first_of("eE") == std::string_view::npos) return false;
  // The program never changes the C locale, so strtod reads "." as the point.
  const std::string copy(t);
  return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The text as the parser reads it, produced on the fly in one pass: inside
// strings an invalid UTF-8 byte becomes U+FFFD and an unpaired surrogate escape
// \ufffd (browsers write a string cut inside an emoji that way: valid grammar,
// no character); outside strings a number beyond a double's range becomes the
// largest double of its sign. Escapes are taken pairwise from left to right, so
// "\\ud800" (an escaped backslash) stays as it is. Everything else passes
// unchanged, so malformed input stays malformed.
class MendedText {
 public:
  explicit MendedText(std::string_view in) : in_(in) { refill(); }

  bool atEnd() const { return at_ >= chunk_.size(); }
  char current() const { return chunk_[at_]; }
  void advance() {
    if (++at_ >= chunk_.size()) refill();
  }

 private:
  // The next piece of output: a view into the input where nothing changes.
  void refill() {
    at_ = 0;
    chunk_ = {};
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    if (!inString_) {
      if (c == '"') {
        inString_ = true;
        take(1);
      } else if (c == '-' || isDigit(c)) {
        size_t end = pos_;
        while (end < in_.size() &&
               (isDigit(in_[end]) || std::string_view("+-.eE").find(in_[end]) != std::string_view::npos))
          ++end;
        const std::string_view token = in_.substr(pos_, end - pos_);
        if (isJsonNumber(token) && overflowsDouble(token)) {
          chunk_ = token[0] == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
          pos_ = end;
        } else {
          take(end - pos_);
        }
      } else {
        // Plain structure and white space in one piece, up to the next string or number.
        size_t end = pos_ + 1;
        while (end < in_.size() && in_[end] != '"' && in_[end] != '-' && !isDigit(in_[end])) ++end;
        take(end - pos_);
      }
      return;
    }
    if (c == '"') {
      inString_ = false;
      take(1);
    } else if (c == '\\') {
      stringEscape();
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      size_t i = pos_;
      const char32_t r = nextRune(in_, i);
      if (r == 0xFFFD && i - pos_ == 1) {
        chunk_ = "\xEF\xBF\xBD";
        pos_ = i;
      } else {
        take(i - pos_);
      }
    } else {
      // Plain ASCII in one piece, up to the next quote, escape or non-ASCII byte.
      size_t end = pos_ + 1;
      while (end < in_.size() && in_[end] != '"' && in_[end] != '\\' &&
             static_cast<unsigned char>(in_[end]) < 0x80)
        ++end;
      take(end - pos_);
    }
  }

  void stringEscape() {
    if (pos_ + 1 >= in_.size()) return take(1);
    const int cu = in_[pos_ + 1] == 'u' ? hex4(in_, pos_ + 2) : -1;
    if (cu < 0 || (!isHigh(cu) && !isLow(cu))) return take(2);
    if (isHigh(cu) && pos_ + 12 <= in_.size() && in_[pos_ + 6] == '\\' && in_[pos_ + 7] == 'u' &&
        isLow(hex4(in_, pos_ + 8)))
      return take(12);
    chunk_ = "\\ufffd";
    pos_ += 6;
  }

  void take(size_t n) {
    chunk_ = in_.substr(pos_, n);
    pos_ += n;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool inString_ = false;
  std::string_view chunk_;
  size_t at_ = 0;
};

// An input iterator over MendedText, the form the library's parser reads from.
class MendedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  MendedIterator() = default;  // the end
  explicit MendedIterator(MendedText* t) : text_(t) {}
  char operator*() const { return text_->current(); }
  MendedIterator& operator++() {
    text_->advance();
    return *this;
  }
  MendedIterator operator++(int) {
    MendedIterator before = *this;
    text_->advance();
    return before;
  }
  bool operator==(const MendedIterator& o) const { return ended() == o.ended(); }
  bool operator!=(const MendedIterator& o) const { return !(*this == o); }

 private:
  bool ended() const { return !text_ || text_->atEnd(); }
  MendedText* text_ = nullptr;
};

// Runs the library's event parser over the mended text. strict: the whole text
// is one value; else the first value, the rest ignored.
template <typename Sax>
bool saxParse(std::string_view text, Sax& sax, bool strict) {
  MendedText mended(text);
  return Json::sax_parse(MendedIterator(&mended), MendedIterator(), &sax,
                         nlohmann::detail::input_format_t::json, strict);
}

// The decoder's own message, cut: it quotes the offending token, which may be huge.
template <typename Exception>
std::string decoderText(const Exception& ex) {
  return clipText(ex.what());
}

// Builds the tree without the library's own builder, which looks every key up
// in the object's member list before adding it: quadratic time for an object
// with many keys. Here an object's members are gathered in a plain list (moved,
// not copied, as it grows), a small object is searched as it grows, and a large
// one has its duplicate keys found once, when it closes, by sorting the keys'
// hashes. A duplicate key keeps its first place and takes the last value, as
// the library's builder does. Nesting deeper than kJsonMaxDepth stops the parse
// before a deeper tree exists, so a hostile document never exhausts the stack
// while the tree is built, copied or freed.
class TreeSax {
 public:
  explicit TreeSax(Json& root) : root_(root) {}

  bool tooDeep() const { return tooDeep_; }
  const std::string& error() const { return error_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    auto& members = frames_.back().members;
    if (members.size() < kSearchUpTo) {
      for (auto& m : members)
        if (m.first == k) {
          slot_ = &m.second;
          return true;
        }
    }
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = decoderText(ex);
    return false;
  }

 private:
  // Objects up to this size are searched member by member as keys arrive.
  static constexpr size_t kSearchUpTo = 16;

  // A container being filled, with an object's members until it closes.
  struct Frame {
    Json* target;
    std::vector<std::pair<std::string, Json>> members;
  };

  // Places a value where the parse stands; returns it.
  Json* put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *frames_.back().target;
    if (container.is_array()) {
      auto& list = container.get_ref<Json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(Json empty) {
    if (static_cast<int>(frames_.size()) >= kJsonMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    Json* target = put(std::move(empty));
    frames_.push_back(Frame{target, {}});
    return true;
  }

  // Merges the duplicate keys of a large object: the first place, the last value.
  static std::vector<bool> mergeDuplicates(std::vector<std::pair<std::string, Json>>& members) {
    std::vector<bool> dropped(members.size(), false);
    if (members.size() <= kSearchUpTo) return dropped;
    std::vector<std::pair<size_t, size_t>> byHash(members.size());  // (hash, position)
    for (size_t i = 0; i < members.size(); ++i) byHash[i] = {std::hash<std::string>{}(members[i].first), i};
    std::sort(byHash.begin(), byHash.end());
    for (size_t g = 0; g < byHash.size();) {
      size_t end = g + 1;
      while (end < byHash.size() && byHash[end].first == byHash[g].first) ++end;
      // Within one hash, by position: each key's first place takes its last value.
      for (size_t a = g; a < end; ++a) {
        const size_t first = byHash[a].second;
        if (dropped[first]) continue;
        for (size_t b = a + 1; b < end; ++b) {
          const size_t later = byHash[b].second;
          if (!dropped[later] && members[later].first == members[first].first) {
            members[first].second = std::move(members[later].second);
            dropped[later] = true;
          }
        }
      }
      g = end;
    }
    return dropped;
  }

  bool close() {
    Frame& f = frames_.back();
    if (f.target->is_object()) {
      const std::vector<bool> dropped = mergeDuplicates(f.members);
      // The members as the list the object is, without its own key search.
      Json::object_t::Container& object = f.target->get_ref<Json::object_t&>();
      object.reserve(f.members.size());
      for (size_t i = 0; i < f.members.size(); ++i)
        if (!dropped[i]) object.emplace_back(std::move(f.members[i].first), std::move(f.members[i].second));
    }
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;  // the containers being filled, outermost first
  Json* slot_ = nullptr;       // the member whose value comes next
  bool tooDeep_ = false;
  std::string error_;
};

Error parseTree(std::string_view text, Json& out, bool strict) {
  try {
    Json result;
    TreeSax sax(result);
    const bool done = saxParse(text, sax, strict);
    if (sax.tooDeep())
      return Error::plain("json: nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    if (!done) return Error::plain(sax.error().empty() ? "json: cannot parse" : sax.error());
    out = std::move(result);
    return {};
  } catch (const std::exception& e) {
    return Error::plain(decoderText(e));
  }
}

}  // namespace

Error jsonParse(std::string_view text, Json& out) { return parseTree(text, out, true); }

Error jsonParseFirst(std::string_view text, Json& out) { return parseTree(text, out, false); }

bool jsonInt(const Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

JsonFields& JsonFields::add(std::string key, Kind kind, void* target, List list) {
  fields_.push_back(Field{std::move(key), kind, target, std::move(list), 0, {}});
  return *this;
}

JsonFields& JsonFields::str(std::string key, std::string& field) {
  return add(std::move(key), Kind::Str, &field);
}

JsonFields& JsonFields::i64(std::string key, int64_t& field) {
  return add(std::move(key), Kind::I64, &field);
}

JsonFields& JsonFields::boolean(std::string key, bool& field) {
  return add(std::move(key), Kind::Bool, &field);
}

JsonFields& JsonFields::bytes(std::string key, std::string& field) {
  return add(std::move(key), Kind::Bytes, &field);
}

JsonFields& JsonFields::strings(std::string key, std::vector<std::string>& field) {
  return add(std::move(key), Kind::Strings, &field);
}

JsonFields& JsonFields::intRows(std::string key, std::size_t width,
                                std::function<void(const std::vector<int64_t>&)> row) {
  add(std::move(key), Kind::IntRows, nullptr);
  fields_.back().width = width;
  fields_.back().row = std::move(row);
  return *this;
}

const JsonFields::Field* JsonFields::find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (equalFold(f.key, key)) return &f;
  return nullptr;
}

namespace {
// A text that is no JSON value, in words, with the decoder's message as detail.
Error notJson(std::string_view text, std::string message) {
  const bool empty = trimSpace(text).empty();
  return Error::plain(empty ? "geen JSON (leeg)" : "geen geldige JSON").withDetail(std::move(message));
}
}  // namespace

// Routes the events of one document into bound fields. The frames on its stack
// are the record, list and text list being filled; a value no field reads is
// skipped by counting its brackets, so it costs neither memory nor stack.
class FieldsSax {
 public:
  FieldsSax(const JsonFields& root, bool strict) : root_(root), strict_(strict) {}

  // The outcome once the parse has returned `parsed`: what is wrong in words
  // for people, the decoder's own message as the detail.
  Error result(bool parsed, std::string_view text) const {
    if (!typeError_.empty() && (strict_ || rootError_)) return Error::plain(typeWords_).withDetail(typeError_);
    if (!parsed) return notJson(text, syntaxError_.empty() ? "json: cannot parse" : syntaxError_);
    return {};
  }

  bool null() { return scalar(Value::Null); }
  bool boolean(bool v) {
    bool_ = v;
    return scalar(Value::Bool);
  }
  bool number_integer(Json::number_integer_t v) {
    int_ = v;
    return scalar(Value::Int);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Value::BigInt);
    int_ = static_cast<int64_t>(v);
    return scalar(Value::Int);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(Value::Float); }
  bool string(Json::string_t& v) {
    text_ = &v;
    return scalar(Value::String);
  }
  bool binary(Json::binary_t&) { return scalar(Value::Binary); }

  bool start_object(std::size_t = 0) { return open(Value::Object); }
  bool start_array(std::size_t = 0) { return open(Value::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    frames_.back().member = frames_.back().fields->find(k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    syntaxError_ = decoderText(ex);
    return false;
  }

 private:
  enum class Value { Null, Bool, Int, BigInt, Float, String, Binary, Object, Array };
  enum class Frame { Record, Records, Strings, IntRows, IntRow };
  struct Level {
    Level(Frame k, const JsonFields* f, const JsonFields::Field* l) : kind(k), fields(f), list(l) {}
    Frame kind;
    const JsonFields* fields;                   // Record: its fields
    const JsonFields::Field* list;              // Records, Strings, IntRows, IntRow: the field filled
    const JsonFields::Field* member = nullptr;  // Record: the field of the current key
    std::unique_ptr<JsonFields> element;        // Record inside a list: its own bindings
  };

  static const char* typeName(Value v) {
    switch (v) {
      case Value::Null:
        return "null";
      case Value::Bool:
        return "boolean";
      case Value::Int:
      case Value::BigInt:
      case Value::Float:
        return "number";
      case Value::String:
        return "string";
      case Value::Binary:
        return "binary";
      case Value::Object:
        return "object";
      case Value::Array:
        return "array";
    }
    return "value";
  }

  // What `field` must hold, in Dutch, given the value found there; inList: the
  // value is an element of the field's list.
  static std::string expected(const JsonFields::Field& field, Value v, bool inList) {
    switch (field.kind) {
      case JsonFields::Kind::Str:
        return "een tekst";
      case JsonFields::Kind::I64:
        return v == Value::Float || v == Value::BigInt ? "een geheel getal" : "een getal";
      case JsonFields::Kind::Bool:
        return "waar/onwaar";
      case JsonFields::Kind::Bytes:
        return v == Value::String ? "base64" : "een tekst in base64";
      case JsonFields::Kind::Strings:
        return "een lijst van teksten";
      case JsonFields::Kind::Records:
        return inList ? "een lijst van objecten" : "een lijst";
      case JsonFields::Kind::IntRows:
        return "een lijst van rijen gehele getallen";
    }
    return "anders";
  }

  // The list the current record is an element of, for the words of an error.
  std::string enclosingList() const {
    for (size_t i = frames_.size(); i-- > 0;)
      if (frames_[i].kind == Frame::Records) return frames_[i].list->key;
    return {};
  }

  // A value of the wrong type for `field`: strict stops the parse; lenient
  // skips the value (its brackets too) and goes on.
  bool wrongType(Value v, const JsonFields::Field& field) {
    if (typeError_.empty()) {
      typeError_ = std::string("json: cannot unmarshal ") + typeName(v) + " into field \"" + field.key + "\"";
      const bool inList = !frames_.empty() && frames_.back().kind != Frame::Record;
      std::string where = inList ? std::string() : enclosingList();
      typeWords_ = "veld \"" + field.key + "\" moet " + expected(field, v, inList) + " zijn";
      if (!where.empty()) typeWords_ += " (in \"" + where + "\")";
    }
    if (strict_) return false;
    if (v == Value::Object || v == Value::Array) skip_ = 1;
    return true;
  }

  // Where a value goes: the field of the current member, an element of the list
  // being filled, or (frames empty) the top level.
  bool scalar(Value v) {
    if (skip_ > 0) return true;
    return place(v);
  }

  bool open(Value v) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    return place(v);
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (frames_.back().kind == Frame::IntRow) {
      const JsonFields::Field& f = *frames_.back().list;
      frames_.pop_back();
      if (!rowBad_ && row_.size() == f.width) {
        f.row(row_);
        return true;
      }
      if (rowBad_) return true;  // already reported, and lenient
      // Too short a row: strict stops; lenient drops it.
      if (typeError_.empty()) {
        typeError_ = "json: a row of field \"" + f.key + "\" holds " + std::to_string(row_.size()) + " of " +
                     std::to_string(f.width) + " integers";
        typeWords_ = "veld \"" + f.key + "\" moet rijen van " + std::to_string(f.width) + " gehele getallen hebben";
      }
      return !strict_;
    }
    frames_.pop_back();
    return true;
  }

  bool place(Value v) {
    if (frames_.empty()) {
      if (started_) return true;  // nothing follows a whole value in strict parsing
      started_ = true;
      if (v == Value::Null) return true;
      if (v != Value::Object) {
        typeError_ = std::string("json: cannot unmarshal ") + typeName(v) + " into record";
        typeWords_ = "het geheel moet een object zijn";
        rootError_ = true;
        return false;
      }
      frames_.emplace_back(Frame::Record, &root_, nullptr);
      return true;
    }
    Level& top = frames_.back();
    switch (top.kind) {
      case Frame::Record:
        if (!top.member) {
          if (v == Value::Object || v == Value::Array) skip_ = 1;
          return true;
        }
        return member(v, *top.member);
      case Frame::Records:
        return element(v, *top.list);
      case Frame::IntRows:
        if (v != Value::Array) return wrongType(v, *top.list);
        row_.clear();
        rowBad_ = false;
        frames_.emplace_back(Frame::IntRow, nullptr, top.list);
        return true;
      case Frame::IntRow:
        if (v == Value::Int && row_.size() < top.list->width) {
          row_.push_back(int_);
          return true;
        }
        rowBad_ = true;  // lenient: the row is dropped when it closes
        return wrongType(v, *top.list);
      case Frame::Strings: {
        auto& list = *static_cast<std::vector<std::string>*>(top.list->target);
        if (v == Value::String) {
          list.push_back(std::move(*text_));
          return true;
        }
        list.emplace_back();
        if (v == Value::Null) return true;
        return wrongType(v, *top.list);
      }
    }
    return true;
  }

  bool member(Value v, const JsonFields::Field& f) {
    if (v == Value::Null) return true;  // null leaves the field as it is
    switch (f.kind) {
      case JsonFields::Kind::Str:
        if (v != Value::String) return wrongType(v, f);
        *static_cast<std::string*>(f.target) = std::move(*text_);
        return true;
      case JsonFields::Kind::I64:
        if (v != Value::Int) return wrongType(v, f);
        *static_cast<int64_t*>(f.target) = int_;
        return true;
      case JsonFields::Kind::Bool:
        if (v != Value::Bool) return wrongType(v, f);
        *static_cast<bool*>(f.target) = bool_;
        return true;
      case JsonFields::Kind::Bytes: {
        std::string decoded;
        if (v != Value::String || !base64Decode(*text_, decoded)) return wrongType(v, f);
        *static_cast<std::string*>(f.target) = std::move(decoded);
        return true;
      }
      case JsonFields::Kind::Strings:
        if (v != Value::Array) return wrongType(v, f);
        static_cast<std::vector<std::string>*>(f.target)->clear();
        frames_.emplace_back(Frame::Strings, nullptr, &f);
        return true;
      case JsonFields::Kind::Records:
        if (v != Value::Array) return wrongType(v, f);
        f.list.clear();
        frames_.emplace_back(Frame::Records, nullptr, &f);
        return true;
      case JsonFields::Kind::IntRows:
        if (v != Value::Array) return wrongType(v, f);
        frames_.emplace_back(Frame::IntRows, nullptr, &f);
        return true;
    }
    return true;
  }

  bool element(Value v, const JsonFields::Field& list) {
    if (v != Value::Object) {
      list.list.add(nullptr);  // a zero record in its place
      return v == Value::Null ? true : wrongType(v, list);
    }
    auto bindings = std::make_unique<JsonFields>();
    list.list.add(bindings.get());
    frames_.emplace_back(Frame::Record, bindings.get(), nullptr);
    frames_.back().element = std::move(bindings);
    return true;
  }

  const JsonFields& root_;
  const bool strict_;
  std::vector<Level> frames_;
  size_t skip_ = 0;  // above 0: inside a skipped value, this many brackets deep
  bool started_ = false;
  bool rootError_ = false;
  std::string typeError_;
  std::string typeWords_;  // typeError_ for people
  std::string syntaxError_;
  // The scalar of the current event.
  bool bool_ = false;
  int64_t int_ = 0;
  std::string* text_ = nullptr;
  std::vector<int64_t> row_;  // the IntRows row being read
  bool rowBad_ = false;       // it held something but integers, or too many
};

namespace {

// Replays a tree as parser events (a parsed tree is at most kJsonMaxDepth deep).
bool replay(const Json& v, FieldsSax& sax) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (!sax.start_object()) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string k = it.key();
        if (!sax.key(k) || !replay(it.value(), sax)) return false;
      }
      return sax.end_object();
    }
    case Json::value_t::array:
      if (!sax.start_array()) return false;
      for (const auto& el : v)
        if (!replay(el, sax)) return false;
      return sax.end_array();
    case Json::value_t::string: {
      std::string s = validUtf8(v.get_ref<const std::string&>());
      return sax.string(s);
    }
    case Json::value_t::boolean:
      return sax.boolean(v.get<bool>());
    case Json::value_t::number_integer:
      return sax.number_integer(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return sax.number_unsigned(v.get<uint64_t>());
    case Json::value_t::number_float:
      return sax.number_float(v.get<double>(), "");
    case Json::value_t::binary: {
      Json::binary_t b = v.get_binary();
      return sax.binary(b);
    }
    default:
      return sax.null();
  }
}

}  // namespace

Error JsonFields::decode(const Json& obj, bool strict) const {
  if (!obj.is_object())
    return Error::plain("het geheel moet een object zijn")
        .withDetail("json: cannot unmarshal " + std::string(obj.type_name()) + " into record");
  FieldsSax sax(*this, strict);
  return sax.result(replay(obj, sax), "{}");
}

Error JsonFields::decodeText(std::string_view text, bool strict) const {
  FieldsSax sax(*this, strict);
  try {
    return sax.result(saxParse(text, sax, true), text);
  } catch (const std::exception& e) {
    return notJson(text, decoderText(e));
  }
}

}  // namespace zd
