#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/file.h"

namespace zd {

namespace {
std::mutex configMu;  // guards cfg
Config cfg;
// Held across a whole save (snapshot, write, rename), so overlapping saves
// cannot leave an older record in the file.
std::mutex saveMu;

std::string settledUiAddr = "127.0.0.1:9180";
std::string settledLanSetting = ":9181";

Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::plain(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

Json toJson(const ApiPrinter& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["brand"] = p.brand;
  j["ip"] = p.ip;
  j["port"] = p.port;
  j["width"] = p.width;
  return j;
}

void bindFields(JsonFields& f, ApiPrinter& p) {
  f.i64("id", p.id).str("name", p.name).str("brand", p.brand).str("ip", p.ip).i64("port", p.port).i64(
      "width", p.width);
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string macDataDir(const std::string& home) {
  if (home.empty()) return {};
  return home + "/Library/Application Support/Kovra Zendoor";
}

std::string xdgDataDir(const std::string& home, const std::string& xdgConfigHome) {
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (!xdgConfigHome.empty() && xdgConfigHome[0] == '/') return xdgConfigHome + "/Kovra Zendoor";
  if (!home.empty()) return home + "/.config/Kovra Zendoor";
  return {};
}

std::string configDir() {
  std::string dir = envOr("KOVRA_ZENDOOR_DIR");
  if (!dir.empty()) return dir;
  dir = platformDataDir();
  if (!dir.empty()) return dir;
  return "Kovra Zendoor";
}

Error makeConfigDir() {
  const std::string dir = configDir();
  std::error_code ec;
  std::filesystem::path p(dir);
  // Create each missing level with mode 0700.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", cur.string(), errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::plain("mkdir " + dir + ": not a directory");
  return {};
}

std::string encodeConfig(const Config& c) {
  Json j = Json::object();
  j["server"] = c.Server;
  j["token"] = c.Token;
  j["location"] = c.Location;
  j["name"] = c.Name;
  j["autostart"] = c.Autostart;
  if (c.Gekozen) j["autostart_gekozen"] = true;
  if (!c.Extra.empty()) j["extra"] = c.Extra;
  if (c.Kassa) j["kassa"] = true;
  if (!c.KassaURL.empty()) j["kassa_url"] = c.KassaURL;
  if (!c.Printers.empty()) {
    Json list = Json::array();
    for (const auto& p : c.Printers) list.push_back(toJson(p));
    j["printers"] = std::move(list);
  }
  return jsonIndented(j);
}

void decodeConfig(const std::string& text, Config& c) {
  Json j;
  if (jsonParse(text, j)) return;
  JsonFields f;
  f.str("server", c.Server)
      .str("token", c.Token)
      .i64("location", c.Location)
      .str("name", c.Name)
      .boolean("autostart", c.Autostart)
      .boolean("autostart_gekozen", c.Gekozen)
      .strings("extra", c.Extra)
      .boolean("kassa", c.Kassa)
      .str("kassa_url", c.KassaURL)
      .custom("printers", jsonRecordList<ApiPrinter>(c.Printers, [](JsonFields& pf, ApiPrinter& p) {
                bindFields(pf, p);
              }));
  (void)f.decode(j, /*strict=*/false);
}

void loadConfig() {
  std::lock_guard<std::mutex> lock(configMu);
  std::ifstream in(configDir() + "/config.json", std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  decodeConfig(ss.str(), cfg);
}

Config getConfig() {
  std::lock_guard<std::mutex> lock(configMu);
  return cfg;
}

Error setConfig(const std::function<void(Config&)>& change) {
  {
    std::lock_guard<std::mutex> lock(configMu);
    change(cfg);
  }
  return saveConfig();
}

Error saveConfig() {
  std::lock_guard<std::mutex> saveLock(saveMu);
  Config copy = getConfig();
  if (Error e = makeConfigDir()) return e;
  const std::string text = encodeConfig(copy);
  // A fresh 0600 temporary file each time, so a stale wider-mode
  // "config.json.tmp" never exposes the token.
  return writeFileAtomic(configDir() + "/config.json", text, 0600);
}

void settleAddresses(std::string ui, std::string lan) {
  settledUiAddr = std::move(ui);
  settledLanSetting = std::move(lan);
}

const std::string& uiAddr() { return settledUiAddr; }

const std::string& lanSetting() { return settledLanSetting; }

}  // namespace zd
