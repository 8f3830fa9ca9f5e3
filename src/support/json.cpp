#include "support/json.h"

#include <limits>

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

// Browsers write a string cut inside an emoji as a lone surrogate escape, which
// is valid JSON grammar but no character; the decoder refuses it, so it becomes
// \ufffd first. Escapes are taken pairwise from left to right, so "\\ud800" (an
// escaped backslash) stays as it is; a backslash outside a string is invalid
// either way. One pass, nothing else changes.
std::string mendLoneSurrogates(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i++];
      continue;
    }
    const int cu = in[i + 1] == 'u' ? hex4(in, i + 2) : -1;
    if (cu < 0 || (!isHigh(cu) && !isLow(cu))) {
      out.append(in, i, 2);
      i += 2;
      continue;
    }
    if (isHigh(cu) && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
        isLow(hex4(in, i + 8))) {
      out.append(in, i, 12);
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

// Builds the tree like the library's own parser, but stops as soon as the
// nesting gets deeper than kJsonMaxDepth, so a hostile document never grows a
// tree deep enough to exhaust the stack while it is built, copied or freed.
class DepthLimitedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit DepthLimitedSax(Json& result) : dom_(result, true) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool enter() {
    if (++depth_ <= kJsonMaxDepth) return true;
    tooDeep_ = true;
    return false;
  }

  Dom dom_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

// strict: the whole text is one value; else the first value, the rest ignored.
Error parseLimited(std::string_view text, Json& out, bool strict) {
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD, as the backoffice and
    // browsers expect from a lenient decoder; outside strings it is a syntax
    // error either way.
    std::string clean = mendLoneSurrogates(validUtf8(text));
    Json result;
    DepthLimitedSax sax(result);
    bool done =
        Json::sax_parse(clean.begin(), clean.end(), &sax, nlohmann::detail::input_format_t::json, strict);
    if (sax.tooDeep())
      return Error::plain("json: nesting deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    if (!done) return Error::plain("json: cannot parse");
    out = std::move(result);
    return {};
  } catch (const Json::exception& e) {
    return Error::plain(e.what());
  }
}

}  // namespace

Error jsonParse(std::string_view text, Json& out) { return parseLimited(text, out, true); }

Error jsonParseFirst(std::string_view text, Json& out) { return parseLimited(text, out, false); }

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

JsonFields& JsonFields::str(std::string key, std::string& field) {
  return custom(std::move(key), [&field](const Json& v, bool) {
    if (!v.is_string()) return false;
    field = validUtf8(v.get_ref<const std::string&>());
    return true;
  });
}

JsonFields& JsonFields::i64(std::string key, int64_t& field) {
  return custom(std::move(key), [&field](const Json& v, bool) { return jsonInt(v, field); });
}

JsonFields& JsonFields::boolean(std::string key, bool& field) {
  return custom(std::move(key), [&field](const Json& v, bool) {
    if (!v.is_boolean()) return false;
    field = v.get<bool>();
    return true;
  });
}

JsonFields& JsonFields::bytes(std::string key, std::string& field) {
  return custom(std::move(key), [&field](const Json& v, bool) {
    if (!v.is_string()) return false;
    std::string out;
    if (!base64Decode(v.get_ref<const std::string&>(), out)) return false;
    field = std::move(out);
    return true;
  });
}

JsonFields& JsonFields::strings(std::string key, std::vector<std::string>& field) {
  return custom(std::move(key), [&field](const Json& v, bool strict) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    bool good = true;
    for (const auto& el : v) {
      if (el.is_string()) {
        list.push_back(validUtf8(el.get_ref<const std::string&>()));
      } else {
        if (!el.is_null()) good = false;
        if (strict && !good) return false;
        list.emplace_back();
      }
    }
    field = std::move(list);
    return good || !strict;
  });
}

JsonFields& JsonFields::custom(std::string key, Setter setter) {
  fields_.push_back(Field{std::move(key), std::move(setter)});
  return *this;
}

Error JsonFields::decode(const Json& obj, bool strict) const {
  if (!obj.is_object()) return Error::plain("json: cannot unmarshal " + std::string(obj.type_name()) + " into record");
  Error first;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Field* match = nullptr;
    for (const auto& f : fields_)
      if (f.key == it.key()) {
        match = &f;
        break;
      }
    if (!match)
      for (const auto& f : fields_)
        if (equalFold(f.key, it.key())) {
          match = &f;
          break;
        }
    if (!match || it.value().is_null()) continue;
    if (!match->set(it.value(), strict)) {
      Error e = Error::plain("json: cannot unmarshal " + std::string(it.value().type_name()) +
                             " into field \"" + match->key + "\"");
      if (strict) return e;
      if (!first) first = e;
    }
  }
  return first;
}

}  // namespace zd
