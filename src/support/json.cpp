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

// Invalid UTF-8 inside strings reads as U+FFFD, as the backoffice and browsers
// expect from a lenient decoder; outside strings it is a syntax error either way.
Error jsonParse(std::string_view text, Json& out) {
  try {
    std::string clean = validUtf8(text);
    out = Json::parse(clean.begin(), clean.end());
    return {};
  } catch (const Json::exception& e) {
    return Error::plain(e.what());
  }
}

Error jsonParseFirst(std::string_view text, Json& out) {
  try {
    std::string clean = validUtf8(text);
    Json result;
    nlohmann::detail::json_sax_dom_parser<Json> sax(result, true);
    // strict=false: stop after the first value and ignore what follows.
    Json::sax_parse(clean.begin(), clean.end(), &sax, nlohmann::detail::input_format_t::json, false);
    out = std::move(result);
    return {};
  } catch (const Json::exception& e) {
    return Error::plain(e.what());
  }
}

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
