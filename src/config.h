// The configuration store: the one record that survives a restart, held in
// memory under configMu and stored as "config.json" in the data directory.
// Readers take a copy (getConfig); writers hand in a change (setConfig) that is
// applied under the lock and then saved without it. Saves are serialised so the
// file always ends up holding the newest record. Thread-safe.
//
// Also here: the start-time address settings and cleanServer, the check of a
// backoffice address as the user types it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "support/shared_list.h"

namespace zd {

inline constexpr const char* version = ZENDOOR_VERSION;
inline constexpr const char* defaultServer = ZENDOOR_DEFAULT_SERVER;

// One printer as the backoffice describes it.
struct ApiPrinter {
  int64_t id = 0;
  std::string name;
  std::string brand;
  std::string ip;
  int64_t port = 0;  // below 1 means 9100
  int64_t width = 0;

  bool operator==(const ApiPrinter&) const = default;
};
// A printer list as a poll reply brought it: shared, never changed in place.
using PrinterList = SharedList<ApiPrinter>;
// The record in field order, for JSON output.
Json toJson(const ApiPrinter& p);
// Binds the six keys for decoding.
void bindFields(JsonFields& f, ApiPrinter& p);

struct Config {
  std::string Server;
  std::string Token;
  int64_t Location = 0;
  std::string Name;
  bool Autostart = false;
  bool Gekozen = false;
  std::vector<std::string> Extra;
  bool Kassa = false;
  std::string KassaURL;
  PrinterList Printers;
};

// The data directory (KOVRA_ZENDOOR_DIR, else the platform's per-user folder,
// else "Kovra Zendoor" in the working directory).
std::string configDir();
// The per-user data folder on macOS: home/Library/Application Support/Kovra
// Zendoor; "" without a home.
std::string macDataDir(const std::string& home);
// Elsewhere: $XDG_CONFIG_HOME/Kovra Zendoor when that is absolute, else
// home/.config/Kovra Zendoor; "" when neither.
std::string xdgDataDir(const std::string& home, const std::string& xdgConfigHome);
// Platform half (config_darwin.cpp / config_linux.cpp / config_windows.cpp): this system's rule
// applied to the environment.
std::string platformDataDir();
// An environment variable's value, "" when unset.
std::string envOr(const char* name);
// Creates the data directory with its parents, mode 0700.
Error makeConfigDir();
// Reads config.json into the record; a missing file leaves the zero record,
// wrongly typed members are skipped. A file that exists but cannot be read or
// decoded loads nothing and is kept: the first save renames it to
// "config.json.onleesbaar" (replacing an older one, with one log line) before
// writing, and while it cannot be renamed no save writes over it (the change
// stays in memory). Returns why such a file was not loaded.
Error loadConfig();
// The event that tells why the bridge starts unpaired after such a file.
inline constexpr const char* kConfigUnreadableEvent =
    "De instellingen (config.json) konden niet gelezen worden: de zendoor start zonder koppeling. "
    "Koppel opnieuw met een nieuwe code.";
Config getConfig();
// Applies change under the lock, then saves; returns the save's error.
Error setConfig(const std::function<void(Config&)>& change);
Error saveConfig();

// The file format: indented JSON, omission rules, no final newline.
std::string encodeConfig(const Config& c);
// Lenient decoding into c: wrongly typed members are skipped and the rest
// taken; members no field reads are skipped unkept, whatever their depth or
// numbers. A text that is not a JSON object (or null) changes nothing and
// returns the decoder's error.
Error decodeConfig(const std::string& text, Config& c);

// Start-time settings, settled once by the start sequence, then only read.
void settleAddresses(std::string uiAddr, std::string lanSetting);
// The control address, "127.0.0.1:9180" unless KOVRA_ZENDOOR_UI says otherwise.
const std::string& uiAddr();
// The local print API's LAN address setting: ":9181", a host:port, or "uit".
const std::string& lanSetting();

// Normalises a backoffice address as typed: https (or http for a local host),
// scheme and host with port, nothing after. On failure the error's text is the
// user's message.
Error cleanServer(const std::string& text, std::string& out);

}  // namespace zd
