#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "autostart.h"
#include "config.h"
#include "support/fs.h"
#include "support/process.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd {

namespace {
std::string startDir;
std::string startDirError;

Error makeDirs(const std::string& dir, int mode) {
  std::filesystem::path cur;
  std::error_code ec;
  for (const auto& part : pathFromText(dir)) {
    cur /= part;
    if (std::filesystem::exists(cur, ec)) continue;
    if (makeDir(textOfPath(cur), mode) != 0 && errno != EEXIST)
      return Error::plain("mkdir " + textOfPath(cur) + ": " + errorText(errno));
  }
  return {};
}
}  // namespace

void rememberStartDir() {
  startDir = currentDir();
  if (startDir.empty()) startDirError = std::string("getwd: ") + errorText(errno);
}

Error programPath(std::string& out) {
  std::string p = systemExecutablePath();
  if (p.empty()) return Error::plain("cannot find executable path");
  if (isAbsolutePath(p)) {
    out = p;
    return {};
  }
  if (!startDirError.empty()) return Error::plain(startDirError);
  if (p.size() > 2 && startsWith(p, "./")) p = p.substr(2);
  out = startDir + "/" + p;
  return {};
}

Error loginFilePath(std::string& out) { return loginFileAt(envOr("HOME"), envOr("XDG_CONFIG_HOME"), out); }

std::string pathProblem(const std::string& path) { return locationProblem(path, envOr("HOME")); }

std::string autostartProblem() {
  std::string p;
  if (programPath(p)) return {};
  return pathProblem(p);
}

// ---- macOS rules ----

std::string macPathProblem(const std::string& path) {
  if (contains(path, "/AppTranslocation/") || startsWith(path, "/Volumes/") || !contains(path, ".app/"))
    return kMacLocationMessage;
  return {};
}

std::string escapePath(const std::string& path) { return htmlEscape(path); }

std::string launchAgentText(const std::string& programPath) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "<key>Label</key><string>" +
         std::string(kLaunchAgentLabel) +
         "</string>\n"
         "<key>ProgramArguments</key><array><string>" +
         escapePath(programPath) +
         "</string><string>-achtergrond</string></array>\n"
         "<key>RunAtLoad</key><true/>\n"
         "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
         "<key>ProcessType</key><string>Interactive</string>\n"
         "<key>AssociatedBundleIdentifiers</key><array><string>" +
         std::string(kBundleIdentifier) +
         "</string></array>\n"
         "</dict></plist>\n";
}

std::string macStartList(int majorVersion) {
  if (majorVersion > 0 && majorVersion < 13) return kMacStartListBefore13;
  return kMacStartList;
}

Error launchAgentPath(const std::string& home, std::string& out) {
  if (home.empty()) return Error::plain("$HOME is not defined");
  out = home + "/Library/LaunchAgents/com.kovranet.zendoor.plist";
  return {};
}

void unloadLaunchAgent(const std::string& path) {
  // Where launchctl does not exist there is nothing to unload.
  (void)runCommand("launchctl", {"launchctl", "unload", path});
}

void switchOffLaunchAgent(const std::string& path, const std::string& xpcServiceName) {
  if (xpcServiceName == kLaunchAgentLabel) return;
  unloadLaunchAgent(path);
}

// ---- Linux (XDG) rules ----

Error autostartEntryPath(const std::string& home, const std::string& xdgConfigHome, std::string& out) {
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (!xdgConfigHome.empty() && xdgConfigHome[0] == '/') {
    out = xdgConfigHome + "/autostart/kovra-zendoor.desktop";
    return {};
  }
  if (home.empty()) return Error::plain("$HOME is not defined");
  out = home + "/.config/autostart/kovra-zendoor.desktop";
  return {};
}

std::string desktopExecArg(const std::string& arg) {
  // Characters that force an Exec argument into double quotes.
  static const std::string reserved = std::string(" \t\n\r\"'\\><~|&;$*?#()`");
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char ch : arg) {
    if (quote && (ch == '"' || ch == '`' || ch == '$' || ch == '\\')) quoted += '\\';
    quoted += ch;
  }
  if (quote) quoted += '"';
  // The value is also a desktop entry string: its own escapes apply on top of
  // the quoting, and a literal percent sign is "%%" so it is no field code.
  std::string out;
  for (char ch : quoted) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string desktopEntryText(const std::string& programPath) {
  // "$0" is the path, passed on as it is: no quoting of the shell's own.
  const std::string exec =
      contains(programPath, "%")
          ? "/bin/sh -c " + desktopExecArg("exec \"$0\" -achtergrond") + " " + desktopExecArg(programPath)
          : desktopExecArg(programPath) + " -achtergrond";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kovra Zendoor\n"
         "Comment=Printbrug tussen de backoffice en de bonprinters\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=kovra-zendoor\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string linuxPathProblem(const std::string& path, const std::string& home) {
  std::string base = home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> places = {"/usr/", "/opt/"};
  if (!home.empty()) places.push_back(base + "/.local/");
  std::string rest;
  bool installed = false;
  for (const auto& place : places) {
    if (startsWith(path, place)) {
      rest = path.substr(place.size());
      installed = true;
      break;
    }
  }
  if (!installed) return kLinuxLocationMessage;
  // Below the installed place: no build output and no temporary folder.
  for (const auto& part : split(rest, '/')) {
    const std::string p = toLowerAscii(part);
    if (p == "." || p == ".." || p == "tmp" || p == "temp" || startsWith(p, "build") || p == "_build" ||
        p == "cmakefiles")
      return kLinuxLocationMessage;
  }
  if (validUtf8(path) != path) return kLinuxNameMessage;
  return {};
}

std::string liveProgramPath(const std::string& reported) {
  static constexpr std::string_view kDeleted = " (deleted)";
  auto isFile = [](const std::string& p) { return isRegularFile(p); };
  if (!endsWith(reported, kDeleted)) return reported;
  const std::string installed = reported.substr(0, reported.size() - kDeleted.size());
  if (isFile(installed)) return installed;
  // A program whose name itself ends that way, still in place.
  if (isFile(reported)) return reported;
  return {};
}

// ---- Windows rules ----

std::string windowsRunCommand(const std::string& programPath) { return "\"" + programPath + "\" -achtergrond"; }

std::string windowsPathProblem(const std::string& path, const std::vector<std::string>& programFolders) {
  auto plain = [](std::string p) {
    for (char& c : p)
      if (c == '/') c = '\\';
    return toLowerAscii(p);
  };
  const std::string p = plain(path);
  std::string rest;
  bool installed = false;
  for (const std::string& folder : programFolders) {
    std::string f = plain(folder);
    if (f.empty()) continue;
    if (f.back() != '\\') f += '\\';
    if (startsWith(p, f)) {
      rest = p.substr(f.size());
      installed = true;
      break;
    }
  }
  if (!installed) return kWindowsLocationMessage;
  for (const auto& part : split(rest, '\\')) {
    if (part == "." || part == ".." || part == "tmp" || part == "temp" || startsWith(part, "build") ||
        part == "_build" || part == "cmakefiles")
      return kWindowsLocationMessage;
  }
  return {};
}

// ---- the shared switch ----

Error writeLoginFile(const std::string& file, const std::string& text) {
  if (Error e = makeDirs(textOfPath(pathFromText(file).parent_path()), 0755)) return e;
  // Create with mode 0644 when missing; an existing file is emptied and rewritten.
  int fd = openTruncate(file, 0644);
  if (fd < 0) return Error::plain("open " + file + ": " + errorText(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = writeFd(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      closeFd(fd);
      return Error::plain("write " + file + ": " + errorText(e));
    }
    done += static_cast<size_t>(n);
  }
  if (closeFd(fd) != 0) return Error::plain("close " + file + ": " + errorText(errno));
  return {};
}

Error removeLoginFile(const std::string& file) {
  if (removeFile(file) != 0 && errno != ENOENT) return Error::plain("remove " + file + ": " + errorText(errno));
  return {};
}

Error setAutostart(bool on) {
  std::string file;
  if (Error e = loginFilePath(file)) return e;
  if (on) {
    std::string prog;
    if (Error e = programPath(prog)) return e;
    return saveLoginEntry(file, loginFileText(prog));
  }
  beforeLoginFileRemoved(file);
  return removeLoginEntry(file);
}

}  // namespace zd
