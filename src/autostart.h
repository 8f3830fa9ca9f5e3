// Start at login through a per-user launch agent that the bridge writes itself,
// and the location test that tells when that cannot work from where the
// program lies.
#pragma once

#include <string>

#include "support/error.h"

namespace zd {

inline constexpr const char* kLocationMessage =
    "Automatisch starten bij opstarten kan pas als Kovra Zendoor in de map Programma's staat. "
    "Klik onderaan op Zendoor stoppen, sleep Kovra Zendoor in de Finder naar Programma's en open "
    "hem daar opnieuw.";

// true writes the launch agent; false unloads and removes it.
Error setAutostart(bool on);
// The location message when start at login cannot work from here, else "".
std::string autostartProblem();
std::string pathProblem(const std::string& path);

// The launch agent's path under $HOME; error "$HOME is not defined".
Error launchAgentPath(std::string& out);
// The eight lines of the launch agent for a program path.
std::string launchAgentText(const std::string& programPath);
// "&", "'", "<", ">", '"' escaped in one pass.
std::string escapePath(const std::string& path);
// The program path as the system reported it at start (made absolute against
// the working directory at start).
Error programPath(std::string& out);
// Records the working directory at start; call first thing in main.
void rememberStartDir();

// Runs "launchctl unload path" and waits for it; ignored where it is missing.
void unloadLaunchAgent(const std::string& path);
// Platform half: the executable path as the system reports it ("" when none).
std::string systemExecutablePath();

}  // namespace zd
