// Errors as values. An operation returns an Error; an empty one means success.
// The kind tells callers what happened (a transient printer failure, a revoked
// pairing); callers test the kind, never the text. Exceptions never cross unit
// boundaries. Error is a plain value type and safe to copy between threads.
#pragma once

#include <memory>
#include <string>

namespace zd {

class Error {
 public:
  enum class Kind { None, Plain, Temp, NotPaired };

  Error() = default;
  // A failure whose text is shown to users; final for a print job.
  static Error plain(std::string text);
  // `tempErr`: a transient printer failure; the job may succeed later.
  static Error temp(std::string text);
  // Wraps `inner`: the text is prefix + inner's text, and inner stays inside.
  static Error wrap(const std::string& prefix, const Error& inner);

  explicit operator bool() const { return kind_ != Kind::None; }
  bool ok() const { return kind_ == Kind::None; }
  Kind kind() const { return kind_; }
  bool isTemp() const { return kind_ == Kind::Temp; }
  // True only for the one `errNotPaired` value (compared by identity).
  bool isNotPaired() const;
  const std::string& text() const { return text_; }
  // The wrapped error, or null.
  const Error* inner() const { return inner_.get(); }
  // A copy that also carries technical detail (a library's message, the
  // offending token) for the process log only; text() stays what users see.
  Error withDetail(std::string detail) const;
  // The technical detail, or empty.
  const std::string& detail() const { return detail_; }
  // text(), then the detail in brackets when there is one: the log's form.
  std::string logText() const;

 private:
  friend const Error& errNotPaired();
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_ = Kind::None;
  std::string text_;
  std::string detail_;
  std::shared_ptr<const Error> inner_;
  const void* identity_ = nullptr;
};

// `errNotPaired`: the one error the backoffice client returns for status 401.
const Error& errNotPaired();

}  // namespace zd
