#include "fakes/test_env.h"

#include <cstdlib>

#include "support/process.h"

namespace zd::fakes {

void setEnv(const std::string& name, const std::string& value) { zd::setEnv(name.c_str(), value); }

void unsetEnv(const std::string& name) { zd::setEnv(name.c_str(), std::nullopt); }

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setEnv(name, value);
  else
    unsetEnv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setEnv(name_, old_);
  else
    unsetEnv(name_);
}

}  // namespace zd::fakes
