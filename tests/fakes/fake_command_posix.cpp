// A command stand-in on POSIX systems: a shell script.
#include <filesystem>

#include "fakes/fake_command.h"

namespace zd::fakes {

void FakeCommand::writeStandIn(const std::string& folder, const std::string& name, const std::string& record,
                               int exitStatus) {
  const std::string script = folder + "/" + name;
  writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" + record +
                        "'\necho >> '" + record + "'\nexit " + std::to_string(exitStatus) + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

}  // namespace zd::fakes
