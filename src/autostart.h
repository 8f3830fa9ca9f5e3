// Start at login: on macOS a per-user launch agent, on Windows a value under
// the user's Run key, elsewhere an XDG autostart entry, written by the bridge itself; and the location test that tells when
// start at login cannot work from where the program lies.
//
// The rules of both platforms are pure functions here, compiled everywhere so
// one platform's tests cover the other's texts. The platform half
// (autostart_darwin.cpp / autostart_linux.cpp / autostart_windows.cpp) picks this system's file, text,
// switch-off step, location rule and executable path.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace zd {

// true writes the start-at-login file; false runs the platform's switch-off
// step (macOS: launchctl unload) and removes the file. A missing file is success.
Error setAutostart(bool on);
// The location message when start at login cannot work from here, else "".
std::string autostartProblem();
// This system's location test on a given path: its location message or "".
std::string pathProblem(const std::string& path);
// This system's location message.
std::string locationMessage();
// Where the user finds the login item in this system's settings.
std::string startListName();

// The program path as the system reported it at start (made absolute against
// the working directory at start); symbolic links are left as they are.
Error programPath(std::string& out);
// Records the working directory at start; call first thing in main.
void rememberStartDir();

// ---- macOS rules ----
inline constexpr const char* kMacLocationMessage =
    "Automatisch starten bij opstarten kan pas als Kovra Zendoor in de map Programma's staat. "
    "Klik onderaan op Zendoor stoppen, sleep Kovra Zendoor in de Finder naar Programma's en open "
    "hem daar opnieuw.";
// Where the login item shows: macOS 13 and later, and macOS 11 and 12.
inline constexpr const char* kMacStartList =
    "Systeeminstellingen → Algemeen → Inloggen (bij Toestaan op de achtergrond)";
inline constexpr const char* kMacStartListBefore13 = "Systeemvoorkeuren → Gebruikers en groepen → Inlogonderdelen";
// The one for a macOS major version (10 stands for 11 in its compatibility
// mode); an unknown version (0) gets the current systems' place.
std::string macStartList(int majorVersion);
// The launch agent's path under home; error "$HOME is not defined" for "".
Error launchAgentPath(const std::string& home, std::string& out);
// The ten lines of the launch agent for a program path: an interactive
// process (launchd would throttle a background one's CPU and I/O), tied to
// the app's bundle so Login Items shows the app's name (macOS 13 and later).
std::string launchAgentText(const std::string& programPath);
// "&", "'", "<", ">", '"' escaped in one pass.
std::string escapePath(const std::string& path);
// Inside an application bundle, not translocated, not on a mounted volume.
std::string macPathProblem(const std::string& path);
// Runs "launchctl unload path" and waits for it; its failure or absence is ignored.
void unloadLaunchAgent(const std::string& path);
// The launch agent's label; launchd hands it to the job's process as
// XPC_SERVICE_NAME.
inline constexpr const char* kLaunchAgentLabel = "com.kovranet.zendoor";
// The app bundle's identifier (CFBundleIdentifier).
inline constexpr const char* kBundleIdentifier = "com.kovranet.zendoor";
// macOS's switch-off step: unloadLaunchAgent, except in the bridge that the
// agent itself started (xpcServiceName, its XPC_SERVICE_NAME, is the label),
// since unloading would end that very bridge. Its file is removed all the same,
// so the next login starts nothing.
void switchOffLaunchAgent(const std::string& path, const std::string& xpcServiceName);

// ---- Linux (XDG) rules ----
inline constexpr const char* kLinuxLocationMessage =
    "Automatisch starten bij opstarten kan pas als Kovra Zendoor op deze computer geïnstalleerd is. "
    "Klik onderaan op Zendoor stoppen, installeer Kovra Zendoor met het pakket en open hem daarna "
    "opnieuw vanuit het menu.";
inline constexpr const char* kLinuxStartList = "Opstarttoepassingen van het bureaublad";
// A desktop entry is UTF-8 text: a program path that is not cannot be named in one.
inline constexpr const char* kLinuxNameMessage =
    "Automatisch starten bij opstarten kan niet: de naam van een map waarin Kovra Zendoor staat, bevat "
    "tekens die het bureaublad niet kan lezen. Klik onderaan op Zendoor stoppen, installeer Kovra Zendoor "
    "met het pakket (of zet hem in een map met een gewone naam) en open hem daarna opnieuw.";
// $XDG_CONFIG_HOME/autostart/kovra-zendoor.desktop when that is an absolute
// path, else under home/.config; error "$HOME is not defined" when neither.
Error autostartEntryPath(const std::string& home, const std::string& xdgConfigHome, std::string& out);
// The autostart desktop entry that starts the program with -achtergrond. A
// path with "%" is started through /bin/sh: desktops check that the Exec
// line's first word names a program before they expand "%%", so they would
// look for a file with "%%" in its name and drop the entry.
std::string desktopEntryText(const std::string& programPath);
// One Exec argument, quoted and escaped as desktop entries require ("%" as "%%").
std::string desktopExecArg(const std::string& arg);
// Installed under /usr/, /opt/ or home/.local/, and not in a build or
// temporary folder below that; and a path a desktop entry can hold (UTF-8).
std::string linuxPathProblem(const std::string& path, const std::string& home);
// The program's own path from a path the system reports for the running
// program: a program file replaced while running (a package upgrade) is
// reported with " (deleted)" after it, and the path without that suffix is the
// program when a file is there. "" when no file stands for the program.
std::string liveProgramPath(const std::string& reported);

// ---- Windows rules ----
inline constexpr const char* kWindowsLocationMessage =
    "Automatisch starten bij opstarten kan pas als Kovra Zendoor op deze computer geïnstalleerd is. "
    "Klik onderaan op Zendoor stoppen, installeer Kovra Zendoor met het installatieprogramma en open hem "
    "daarna opnieuw vanuit het menu Start.";
inline constexpr const char* kWindowsStartList = "Instellingen → Apps → Opstarten";
// The Run key of the current user and the value the bridge writes there.
inline constexpr const wchar_t* kWindowsRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kWindowsRunValueName = "Kovra Zendoor";
// The Run value's data for a program path: "\"<path>\" -achtergrond".
std::string windowsRunCommand(const std::string& programPath);
// Installed under one of the Program Files folders (compared without regard to
// case, either slash), and not in a build or temporary folder below that.
std::string windowsPathProblem(const std::string& path, const std::vector<std::string>& programFolders);

// ---- the start-at-login file of macOS and Linux ----
// Writes text to file (folders made as needed, mode 0644).
Error writeLoginFile(const std::string& file, const std::string& text);
// Removes file; a missing file is success.
Error removeLoginFile(const std::string& file);

// ---- platform half ----
// Writes or removes this system's start-at-login entry at where (loginFilePath).
Error saveLoginEntry(const std::string& where, const std::string& text);
Error removeLoginEntry(const std::string& where);
// This system's start-at-login file for the given HOME and XDG_CONFIG_HOME.
Error loginFileAt(const std::string& home, const std::string& xdgConfigHome, std::string& out);
// The same, from the environment.
Error loginFilePath(std::string& out);
// Its text for a program path.
std::string loginFileText(const std::string& programPath);
// What runs before the file is removed.
void beforeLoginFileRemoved(const std::string& file);
// This system's location test for a path and HOME.
std::string locationProblem(const std::string& path, const std::string& home);
// The executable path as the system reports it ("" when none).
std::string systemExecutablePath();

}  // namespace zd
