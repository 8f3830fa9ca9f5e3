// A stand-in for a system command (launchctl, open, ...): a program of that
// name in a temporary folder that is put first on PATH for the object's life
// (POSIX: a shell script; Windows: a copy of the test program, name.exe, that
// records and ends before any test runs). Each run appends its arguments to a
// record, so a test sees what would have run without touching the real system. Not thread-safe: it changes PATH of the
// whole process; create it before the code under test starts threads.
#pragma once

#include <string>
#include <vector>

#include "fakes/bridge_process.h"

namespace zd::fakes {

class FakeCommand {
 public:
  // The command `name` that records its arguments and ends with exitStatus.
  explicit FakeCommand(const std::string& name, int exitStatus = 0);
  ~FakeCommand();  // PATH as it was
  FakeCommand(const FakeCommand&) = delete;
  FakeCommand& operator=(const FakeCommand&) = delete;

  // The arguments of every run so far, oldest first.
  std::vector<std::vector<std::string>> runs() const;
  // The folder put on PATH (for a program started with its own environment).
  const std::string& folder() const { return folder_; }

 private:
  // The system's half: the program folder/name that appends its arguments to
  // record (each followed by a tab, a line per run) and ends with exitStatus.
  static void writeStandIn(const std::string& folder, const std::string& name, const std::string& record,
                           int exitStatus);

  TempDir dir_;
  std::string folder_, record_, oldPath_;
  bool hadPath_ = false;
};

}  // namespace zd::fakes
