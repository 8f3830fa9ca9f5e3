#include "support/error.h"

namespace zd {

Error Error::plain(std::string text) { return Error(Kind::Plain, std::move(text)); }

Error Error::temp(std::string text) { return Error(Kind::Temp, std::move(text)); }

Error Error::wrap(const std::string& prefix, const Error& inner) {
  Error e(Kind::Plain, prefix + inner.text());
  e.detail_ = inner.detail_;
  e.inner_ = std::make_shared<const Error>(inner);
  return e;
}

Error Error::withDetail(std::string detail) const {
  Error e = *this;
  e.detail_ = std::move(detail);
  return e;
}

std::string Error::logText() const { return detail_.empty() ? text_ : text_ + " (" + detail_ + ")"; }

namespace {
const char kNotPairedTag = 0;
}

const Error& errNotPaired() {
  static const Error e = [] {
    Error x(Error::Kind::NotPaired, "niet (meer) gekoppeld");
    x.identity_ = &kNotPairedTag;
    return x;
  }();
  return e;
}

bool Error::isNotPaired() const { return identity_ == &kNotPairedTag; }

}  // namespace zd
