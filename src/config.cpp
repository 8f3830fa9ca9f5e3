#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/file.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/process.h"
#include "support/sys.h"

namespace zd {

namespace {
std::mutex configMu;  // guards cfg
Config cfg;
// Held across a whole save (snapshot, write, rename), so overlapping saves
// cannot leave an older record in the file.
std::mutex saveMu;
// Under saveMu: config.json could not be read or decoded at start, so it may
// hold a pairing that must not be saved over; the first save moves it aside.
bool keepUnreadable = false;
bool keepFailureLogged = false;

std::string settledUiAddr = "127.0.0.1:9180";
std::string settledLanSetting = ":9181";

Error sysError(const std::string& what, const std::string& path, int err) {
  return Error::plain(what + " " + path + ": " + errorText(err));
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

std::string envOr(const char* name) { return envText(name); }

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
  std::filesystem::path p = pathFromText(dir);
  // Create each missing level with mode 0700.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    if (makeDir(textOfPath(cur), 0700) != 0 && errno != EEXIST) return sysError("mkdir", textOfPath(cur), errno);
  }
  if (!std::filesystem::exists(p, ec)) return sysError("mkdir", dir, ENOENT);
  if (!isDirectory(dir)) return Error::plain("mkdir " + dir + ": not a directory");
  return {};
}

namespace {
// Writes the file format piece by piece to out, without building a tree: the
// printer list may be long. The same text as jsonIndented of the record.
void writeConfig(const Config& c, const std::function<void(std::string_view)>& out) {
  bool first = true;
  auto member = [&](const char* key, const std::string& value) {
    out(first ? "{\n  \"" : ",\n  \"");
    first = false;
    out(key);
    out("\": ");
    out(value);
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  member("server", jsonString(c.Server));
  member("token", jsonString(c.Token));
  member("location", std::to_string(c.Location));
  member("name", jsonString(c.Name));
  member("autostart", flag(c.Autostart));
  if (c.Gekozen) member("autostart_gekozen", flag(true));
  if (!c.Extra.empty()) {
    member("extra", "[");
    for (size_t i = 0; i < c.Extra.size(); ++i) {
      out(i ? ",\n    " : "\n    ");
      out(jsonString(c.Extra[i]));
    }
    out("\n  ]");
  }
  if (c.Kassa) member("kassa", flag(true));
  if (!c.KassaURL.empty()) member("kassa_url", jsonString(c.KassaURL));
  if (!c.Printers.empty()) {
    member("printers", "[");
    bool firstPrinter = true;
    for (const auto& p : c.Printers) {
      std::string text = firstPrinter ? "\n    {\n      \"id\": " : ",\n    {\n      \"id\": ";
      firstPrinter = false;
      text += std::to_string(p.id);
      text += ",\n      \"name\": " + jsonString(p.name);
      text += ",\n      \"brand\": " + jsonString(p.brand);
      text += ",\n      \"ip\": " + jsonString(p.ip);
      text += ",\n      \"port\": " + std::to_string(p.port);
      text += ",\n      \"width\": " + std::to_string(p.width);
      text += "\n    }";
      out(text);
    }
    out("\n  ]");
  }
  out("\n}");
}
}  // namespace

std::string encodeConfig(const Config& c) {
  std::string text;
  writeConfig(c, [&text](std::string_view piece) { text += piece; });
  return text;
}

Error decodeConfig(const std::string& text, Config& c) {
  Config read = c;
  std::vector<ApiPrinter> printers = read.Printers;  // kept when the text has none
  JsonFields f;
  f.str("server", read.Server)
      .str("token", read.Token)
      .i64("location", read.Location)
      .str("name", read.Name)
      .boolean("autostart", read.Autostart)
      .boolean("autostart_gekozen", read.Gekozen)
      .strings("extra", read.Extra)
      .boolean("kassa", read.Kassa)
      .str("kassa_url", read.KassaURL)
      .records<ApiPrinter>("printers", printers, bindFields);
  if (Error e = f.decodeText(text, /*strict=*/false)) return e;
  read.Printers = std::move(printers);
  c = std::move(read);
  return {};
}

namespace {
// The whole file, or why it cannot be read (errno ENOENT: there is none).
Error readWhole(const std::string& path, std::string& out, int& err) {
  err = 0;
  int fd = openRead(path);
  if (fd < 0) {
    err = errno;
    return sysError("open", path, err);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = readFd(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      closeFd(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  closeFd(fd);
  return {};
}
}  // namespace

Error loadConfig() {
  const std::string path = configDir() + "/config.json";
  Error problem;
  {
    std::lock_guard<std::mutex> lock(configMu);
    std::string text;
    int err = 0;
    problem = readWhole(path, text, err);
    if (err == ENOENT) problem = {};  // a first start: nothing to keep
    if (!problem && err == 0) problem = decodeConfig(text, cfg);
  }
  std::lock_guard<std::mutex> saveLock(saveMu);
  keepUnreadable = static_cast<bool>(problem);
  keepFailureLogged = false;
  return problem;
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
  const std::string dir = configDir();
  const std::string file = dir + "/config.json";
  // A fresh 0600 temporary file each time, so a stale wider-mode
  // "config.json.tmp" never exposes the token; written in pieces as it is
  // encoded, so a long printer list never stands in memory as one text.
  AtomicFileWriter out(file, 0600);
  writeConfig(copy, [&out](std::string_view piece) { out.write(piece); });
  if (Error e = out.finish()) return e;
  if (keepUnreadable) {
    // The file that could not be read is never saved over: it moves aside
    // first, and when it cannot, the change stays in memory only.
    const std::string kept = dir + "/config.json.onleesbaar";
    if (renameReplacing(file, kept) == 0) {
      logLine("config.json kon niet gelezen worden en is bewaard als config.json.onleesbaar");
    } else if (errno != ENOENT) {
      Error e = sysError("rename", file, errno);
      if (!keepFailureLogged)
        logLine("config.json kon niet gelezen worden en niet opzij gezet worden (" + e.text() +
                "); wijzigingen blijven alleen in het geheugen");
      keepFailureLogged = true;
      return e;
    }
    keepUnreadable = false;
  }
  return out.replace();
}

void settleAddresses(std::string ui, std::string lan) {
  settledUiAddr = std::move(ui);
  settledLanSetting = std::move(lan);
}

const std::string& uiAddr() { return settledUiAddr; }

const std::string& lanSetting() { return settledLanSetting; }

}  // namespace zd
