// The control server's handler. Requests under "/lokaal/" go straight to the
// local print API; everything else passes the loopback Host test, gets the
// three security headers and is routed to the page, the status document or the
// form endpoint. Actions that call out, write files or end the process run on a
// thread of their own and reply from there.
#include "ui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api.h"
#include "autostart.h"
#include "config.h"
#include "kassa.h"
#include "lokaal.h"
#include "queues.h"
#include "scan.h"
#include "support/json.h"
#include "support/log.h"
#include "support/net.h"
#include "support/sys.h"
#include "support/text.h"
#include "ui_page.h"
#include "worker.h"

namespace zd {

namespace {

std::string& keyStore() {
  static std::string key;
  return key;
}

constexpr const char* kKassaHint =
    "Opent de kassa in de browser. Zet de kassa op volledig scherm via het menu van de kassa.";
constexpr const char* kCsp =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "form-action 'self'; frame-ancestors 'none'";

using Req = std::shared_ptr<const HttpRequest>;

// Puts the three security headers in front of whatever the handler set.
HttpReply secured(HttpReply reply) {
  return [reply = std::move(reply)](HttpResponse r) {
    HttpResponse out;
    out.status = r.status;
    out.set("X-Frame-Options", "DENY");
    out.set("Content-Security-Policy", kCsp);
    out.set("Referrer-Policy", "no-referrer");
    for (auto& [name, value] : r.headers) out.set(name, std::move(value));
    out.body = std::move(r.body);
    reply(std::move(out));
  };
}

// The Location header may not span lines and carries only ASCII: bytes from
// 0x80 up (and other control bytes) travel percent-encoded, CR and LF become blanks.
std::string headerSafe(const std::string& target) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Post, redirect, get: back to the page with the outcome in the query.
void back(const HttpReply& reply, const char* kind, const std::string& msg) {
  HttpResponse r;
  r.status = 303;
  r.set("Location", headerSafe(std::string("/?") + kind + "=" + urlEnc(msg)));
  reply(std::move(r));
}

void page(const HttpRequest& req, const HttpReply& reply) {
  if (req.path != "/") {
    reply(plainError(404, "404 page not found"));
    return;
  }
  PageView v;
  v.Computer = hostName();
  v.Config = getConfig();
  FormValues query = parseUrlEncoded(req.rawQuery);
  v.Version = version;
  v.Key = pageKey();
  v.Msg = formValue(query, "ok");
  v.Err = formValue(query, "fout");
  std::string problem = autostartProblem();
  if (!problem.empty()) v.Start = problem;
  v.StartList = startListName();
  v.KassaURL = kassaAddress(v.Config);
  v.KassaHint = kKassaHint;
  if (v.Config.Server.empty()) v.Config.Server = defaultServer;
  if (std::shared_ptr<QueueService> queues = queueService()) v.Queues = queues->snapshot();
  v.QueueHint = addPrinterHint();

  HttpResponse r;
  r.set("Content-Type", "text/html; charset=utf-8");
  r.body = renderPage(v);
  reply(std::move(r));
}

void statusJSON(const HttpReply& reply) {
  HttpResponse r;
  r.set("Content-Type", "application/json");
  r.set("Cache-Control", "no-store");
  r.body = statusDocument();
  r.body += '\n';
  reply(std::move(r));
}

// Letters and digits only, in upper case.
std::string normaliseCode(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

void koppel(const FormValues& form, const HttpReply& reply) {
  std::string server;
  if (Error e = cleanServer(formValue(form, "server"), server)) {
    back(reply, "fout", e.text());
    return;
  }
  std::string code = normaliseCode(formValue(form, "code"));
  if (code.size() != 8) {
    back(reply, "fout", "De koppelcode heeft 8 tekens. Je vindt hem in de backoffice onder Printers.");
    return;
  }
  std::string naam = trimSpace(formValue(form, "naam"));
  if (naam.empty()) naam = hostName();

  PairResult res;
  if (Error e = pair(server, code, naam, res)) {
    if (!e.detail().empty()) logLine("Koppelen mislukt: " + e.logText());
    back(reply, "fout", e.text());
    return;
  }
  setConfig([&](Config& c) {
    c.Server = server;
    c.Token = res.token;
    c.Location = res.location;
    c.Name = res.name;
  });

  // The first pairing switches login start on, unless the user already chose.
  Config fresh = getConfig();
  if (!fresh.Gekozen && autostartProblem().empty()) {
    if (setAutostart(true).ok()) setConfig([](Config& c) { c.Autostart = true; });
  }

  addLog(true, "Gekoppeld met " + clipText(res.name));
  scanSignal.post();
  back(reply, "ok", "Gekoppeld. De zendoor haalt nu de bonnen op.");
}

void netten(const FormValues& form, const HttpReply& reply) {
  ParsedNets nets = parseNets(formValue(form, "netten"));
  if (!nets.refused.empty()) {
    back(reply, "fout",
         "Dit is geen netwerk in de zaak: " + join(nets.refused, ", ") +
             ". Vul de eerste drie getallen in, bijv. 192.168.1");
    return;
  }
  setConfig([&](Config& c) { c.Extra = nets.accepted; });
  scanSignal.post();
  if (!nets.accepted.empty()) {
    back(reply, "ok", "Opgeslagen. Bezig met zoeken in " + join(nets.accepted, ".x, ") + ".x…");
  } else {
    back(reply, "ok", "Hij zoekt weer alleen in het eigen netwerk.");
  }
}

void kassa(bool on, const HttpReply& reply) {
  setConfig([on](Config& c) { c.Kassa = on; });
  if (on && !getConfig().Autostart) {
    back(reply, "ok",
         "Opgeslagen. Zet ook Automatisch starten bij opstarten aan, anders opent de kassa niet vanzelf.");
  } else if (on) {
    back(reply, "ok", "De kassa opent voortaan vanzelf als deze computer opstart.");
  } else {
    back(reply, "ok", "De kassa opent niet meer vanzelf.");
  }
}

void kassaNu(const HttpReply& reply) {
  if (getConfig().Token.empty()) {
    back(reply, "fout", "Koppel eerst met de backoffice.");
    return;
  }
  openKassa(getConfig());
  back(reply, "ok", "De kassa is geopend.");
}

void autostart(bool on, const HttpReply& reply) {
  std::string problem = autostartProblem();
  if (on && !problem.empty()) {
    back(reply, "fout", problem);
    return;
  }
  if (Error e = setAutostart(on)) {
    back(reply, "fout", "Automatisch starten lukte niet: " + e.text());
    return;
  }
  setConfig([on](Config& c) {
    c.Autostart = on;
    c.Gekozen = true;
  });
  back(reply, "ok", on ? "Start voortaan automatisch." : "Start niet meer automatisch.");
}

void ontkoppel(const HttpReply& reply) {
  setConfig([](Config& c) {
    c.Token.clear();
    c.Location = 0;
    c.Name.clear();
  });
  // A later pairing may bring a backoffice whose job numbers start afresh.
  forgetJobs();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.printers = {};
  }
  back(reply, "ok", "Ontkoppeld op deze computer. Ontkoppel hem ook in de backoffice.");
}

void action(const HttpRequest& req, const HttpReply& reply) {
  if (req.method != "POST") {
    reply(plainError(405, "Alleen POST"));
    return;
  }
  // A body cut short by the server's limit is no form at all.
  FormValues form = req.bodyTruncated ? FormValues{} : parseUrlEncoded(req.body);
  if (!constantTimeEqual(formValue(form, "key"), pageKey())) {
    back(reply, "fout", "De pagina was verlopen. Probeer het opnieuw.");
    return;
  }
  std::string what = formValue(form, "do");
  bool on = formValue(form, "aan") == "1";

  if (what == "zoek") {
    scanSignal.post();
    back(reply, "ok", "Bezig met zoeken naar printers…");
  } else if (what == "stop") {
    runOffLoop([reply] {
      back(reply, "ok", "De zendoor stopt. Start hem opnieuw om weer te printen.");
      stopApp();
    });
  } else if (what == "kassa") {
    runOffLoop([reply, on] { kassa(on, reply); });
  } else if (what == "koppel") {
    runOffLoop([reply, form = std::move(form)] { koppel(form, reply); });
  } else if (what == "netten") {
    runOffLoop([reply, form = std::move(form)] { netten(form, reply); });
  } else if (what == "kassa_nu") {
    runOffLoop([reply] { kassaNu(reply); });
  } else if (what == "autostart") {
    runOffLoop([reply, on] { autostart(on, reply); });
  } else if (what == "ontkoppel") {
    runOffLoop([reply] { ontkoppel(reply); });
  } else {
    back(reply, "fout", "Onbekende actie");
  }
}

// Requests under "/lokaal/" pass the guard: the local print API checks them itself.
bool forLokaal(const HttpRequest& r) { return r.path.size() >= 8 && startsWith(r.path, "/lokaal/"); }

}  // namespace

void initUI() {
  keyStore() = randomHex(16);
  parsePageTemplate();
}

const std::string& pageKey() { return keyStore(); }

bool hostOK(const HttpRequest& r) { return loopbackHostOK(r); }

HttpPrecheck uiPrecheck() {
  HttpPrecheck lokaal = lokaalPrecheck(false);
  return [lokaal](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (forLokaal(r)) return lokaal(r);
    if (!hostOK(r)) return closing(plainError(403, "Niet toegestaan"));
    return std::nullopt;
  };
}

HttpHandler uiHandler() {
  HttpHandler lokaal = lokaalHandler(false);
  return [lokaal](Req req, HttpReply reply) {
    if (forLokaal(*req)) {
      lokaal(std::move(req), std::move(reply));
      return;
    }
    if (!hostOK(*req)) {
      reply(closing(plainError(403, "Niet toegestaan")));
      return;
    }
    HttpReply out = secured(std::move(reply));
    if (req->path == "/") {
      page(*req, out);
    } else if (req->path == "/status.json") {
      statusJSON(out);
    } else if (req->path == "/actie") {
      action(*req, out);
    } else {
      page(*req, out);
    }
  };
}

std::string urlEnc(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case ' ': out += '+'; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      case '=': out += "%3D"; break;
      default: out += c;
    }
  }
  return out;
}

std::string statusDocument() {
  PrinterList printers;  // shared with the board: no copy of its printers
  std::map<int64_t, std::string> status;
  std::vector<Found> found;
  std::vector<LogLine> log;
  bool paired = false, connected = false, scanning = false;
  std::string lastErr, lastSeen;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    printers = state.printers;
    status = state.status;
    // Nested inside the board's lock: the board first, the configuration second.
    paired = !getConfig().Token.empty();
    connected = state.connected;
    lastErr = state.lastErr;
    lastSeen = state.lastSeen;
    found = state.found;
    scanning = state.scanning;
    log = state.log;
  }

  Json fo = nullptr;
  for (const auto& f : found) fo.push_back(toJson(f));
  Json lo = nullptr;
  for (const auto& l : log) {
    Json o = Json::object();
    o["when"] = l.When;
    o["text"] = l.Text;
    o["ok"] = l.OK;
    lo.push_back(std::move(o));
  }
  // Written as text in one piece, the printers included: a reply may list very
  // many printers, and a tree (or copies of the text) would cost many times it.
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out.reserve(256 + printers.size() * 120);
  // Members in byte order of their keys.
  out += "{\"connected\":";
  out += boolean(connected);
  out += ",\"error\":" + jsonString(lastErr);
  out += ",\"found\":" + jsonCompact(fo);
  out += ",\"last_seen\":" + jsonString(lastSeen);
  out += ",\"log\":" + jsonCompact(lo);
  out += ",\"paired\":";
  out += boolean(paired);
  out += ",\"printers\":";
  if (printers.empty()) out += "null";
  for (const auto& p : printers) {
    auto it = status.find(p.id);
    out += &p == &printers.front() ? "[" : ",";
    out += "{\"id\":" + std::to_string(p.id);
    out += ",\"name\":" + jsonString(p.name);
    out += ",\"brand\":" + jsonString(p.brand);
    out += ",\"ip\":" + jsonString(p.ip);
    out += ",\"port\":" + std::to_string(p.port);
    out += ",\"width\":" + std::to_string(p.width);
    out += ",\"status\":" + jsonString(it == status.end() ? std::string() : it->second);
    out += "}";
  }
  if (!printers.empty()) out += "]";
  out += ",\"scanning\":";
  out += boolean(scanning);
  out += "}";
  return out;
}

void stopApp() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    logLine("Gestopt via het scherm");  // the logger flushes every line
    std::fflush(nullptr);
    // Other threads keep running; skip static destructors they may still use.
    std::_Exit(0);
  }).detach();
}

}  // namespace zd
