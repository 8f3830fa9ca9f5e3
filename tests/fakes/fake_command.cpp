#include "fakes/fake_command.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "fakes/test_env.h"

namespace zd::fakes {

FakeCommand::FakeCommand(const std::string& name, int exitStatus) {
  folder_ = dir_ / "bin";
  record_ = dir_ / "runs";
  std::filesystem::create_directories(folder_);
  writeStandIn(folder_, name, record_, exitStatus);
  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) oldPath_ = path;
  const std::string rest = hadPath_ ? oldPath_ : std::string("/usr/bin:/bin");
  setEnv("PATH", folder_ + pathListSeparator() + rest);
}

FakeCommand::~FakeCommand() {
  if (hadPath_)
    setEnv("PATH", oldPath_);
  else
    unsetEnv("PATH");
}

std::vector<std::vector<std::string>> FakeCommand::runs() const {
  std::vector<std::vector<std::string>> out;
  std::stringstream lines(readFile(record_));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::string::size_type start = 0;
    for (auto tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      args.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    out.push_back(args);
  }
  return out;
}

}  // namespace zd::fakes
