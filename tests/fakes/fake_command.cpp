#include "fakes/fake_command.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace zd::fakes {

FakeCommand::FakeCommand(const std::string& name, int exitStatus) {
  folder_ = dir_ / "bin";
  record_ = dir_ / "runs";
  std::filesystem::create_directories(folder_);
  // One line per run, each argument followed by a tab.
  const std::string script = folder_ + "/" + name;
  writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" + record_ +
                        "'\necho >> '" + record_ + "'\nexit " + std::to_string(exitStatus) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  hadPath_ = path != nullptr;
  if (hadPath_) oldPath_ = path;
  const std::string newPath = folder_ + ":" + (hadPath_ ? oldPath_ : std::string("/usr/bin:/bin"));
  ::setenv("PATH", newPath.c_str(), 1);
}

FakeCommand::~FakeCommand() {
  if (hadPath_)
    ::setenv("PATH", oldPath_.c_str(), 1);
  else
    ::unsetenv("PATH");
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
