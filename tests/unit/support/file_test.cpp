// Small files of the data folder: saved in one step with their mode, read with a limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/bridge_process.h"
#include "fakes/test_env.h"
#include "support/file.h"
#include "support/fs.h"

namespace zd {
namespace {

TEST(SmallFile, WrittenInOneStepWithItsMode) {
  fakes::TempDir dir;
  const std::string path = dir / "map.json";
  ASSERT_FALSE(writeFileAtomic(path, "{\"a\":1}", 0600));
  EXPECT_EQ(fakes::readFile(path), "{\"a\":1}");
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode(path), 0600);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A stale temporary file with a wide mode is not reused; the old content is replaced whole.
  fakes::writeFile(path + ".tmp", "oud en lang en breed");
  setPathMode(path + ".tmp", 0666);
  ASSERT_FALSE(writeFileAtomic(path, "{}", 0600));
  EXPECT_EQ(fakes::readFile(path), "{}");
  if (fakes::keepsFileModes()) {
    EXPECT_EQ(fakes::fileMode(path), 0600);
  }
  // A folder that does not exist: an error, nothing written.
  Error e = writeFileAtomic(dir / "geen/map.json", "x", 0600);
  EXPECT_TRUE(e);
  EXPECT_NE(e.text().find("geen/map.json.tmp"), std::string::npos) << e.text();
  // A rename that fails (a folder with content in the target's place) is a
  // failed save: the place keeps what it held, no temporary file stays.
  const std::string taken = dir / "bezet.json";
  std::filesystem::create_directories(taken + "/binnen");
  e = writeFileAtomic(taken, "x", 0600);
  EXPECT_TRUE(e);
  EXPECT_NE(e.text().find("rename"), std::string::npos) << e.text();
  EXPECT_TRUE(std::filesystem::is_directory(taken + "/binnen"));
  EXPECT_FALSE(std::filesystem::exists(taken + ".tmp"));
  // A target given without a folder is flushed in the working folder.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  e = writeFileAtomic("hier.json", "{}", 0600);
  std::filesystem::current_path(before);
  EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(fakes::readFile(dir / "hier.json"), "{}");
}

TEST(SmallFile, ReadUpToItsLimit) {
  fakes::TempDir dir;
  std::string out = "onveranderd";
  EXPECT_FALSE(readSmallFile(dir / "ontbreekt", 100, out));
  EXPECT_EQ(out, "onveranderd");
  fakes::writeFile(dir / "tien", std::string(10, 'x'));
  EXPECT_TRUE(readSmallFile(dir / "tien", 10, out));
  EXPECT_EQ(out, std::string(10, 'x'));
  EXPECT_FALSE(readSmallFile(dir / "tien", 9, out));
  fakes::writeFile(dir / "leeg", "");
  EXPECT_TRUE(readSmallFile(dir / "leeg", 0, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(readSmallFile(dir.path(), 100, out));  // a folder is no file
}

}  // namespace
}  // namespace zd
