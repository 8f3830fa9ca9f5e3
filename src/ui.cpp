// The control server's handler. Requests under "/lokaal/" go straight to the
// local print API; everything else passes the loopback Host test, gets the
// three security headers and is routed to the page, the status document or the
// form endpoint. Actions that call out, write files or end the process run on a
// thread of their own and reply from there.
#include "ui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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

// The outcome of an action, as the page may show it.
struct Outcome {
  Outcome(std::string k, std::string t) : kind(std::move(k)), text(std::move(t)) {}
  std::string kind;  // "ok" or "fout"
  std::string text;
  std::chrono::steady_clock::time_point at{};
  // A scan was asked for: the finished scan runs at that moment.
  std::optional<uint64_t> scans;
  // A pairing that failed: the website and name as typed, for the form.
  std::optional<std::pair<std::string, std::string>> typed;
};

// The latest outcomes, kept a short while: the page shows a note from its
// address only when the bridge gave that very outcome, so a link from
// elsewhere cannot put its own words in the bridge's page. A few are kept, as
// two tabs may act at once.
constexpr auto kOutcomeLife = std::chrono::minutes(2);
constexpr std::size_t kOutcomesKept = 8;
std::mutex outcomesMu;
std::deque<Outcome>& outcomes() {
  static std::deque<Outcome> list;
  return list;
}

void remember(Outcome o) {
  o.at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(outcomesMu);
  outcomes().push_front(std::move(o));
  if (outcomes().size() > kOutcomesKept) outcomes().pop_back();
}

// The newest recent outcome of this kind with this text.
std::optional<Outcome> recalled(const std::string& kind, const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(outcomesMu);
  for (const Outcome& o : outcomes()) {
    if (now - o.at > kOutcomeLife) break;
    if (o.kind == kind && o.text == text) return o;
  }
  return std::nullopt;
}

// Post, redirect, get: back to the page with the outcome in the query.
void back(const HttpReply& reply, Outcome o) {
  HttpResponse r;
  r.status = 303;
  r.set("Location", headerSafe("/?" + o.kind + "=" + urlEnc(o.text)));
  remember(std::move(o));
  reply(std::move(r));
}

void back(const HttpReply& reply, const char* kind, const std::string& msg) { back(reply, Outcome{kind, msg}); }

// Asks the work loop for a scan; the outcome can tell when it finished.
Outcome scanAsked(const std::string& msg) {
  Outcome o{"ok", msg};
  {
    std::lock_guard<std::mutex> lock(state.mu);
    o.scans = state.scans;
  }
  scanSignal.post();
  return o;
}

void icon(const HttpReply& reply) {
  HttpResponse r;
  r.set("Content-Type", "image/svg+xml");
  r.body = std::string(pageIcon());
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
  if (std::optional<Outcome> ok = recalled("ok", formValue(query, "ok"))) {
    v.Msg = ok->text;
    if (ok->scans) v.MsgScans = std::to_string(*ok->scans);
  }
  std::optional<Outcome> fout = recalled("fout", formValue(query, "fout"));
  if (fout) v.Err = fout->text;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.revoked && v.Config.Token.empty()) v.Revoked = kRevokedEvent;
  }
  std::string problem = autostartProblem();
  if (!problem.empty()) v.Start = problem;
  v.StartList = startListName();
  v.KassaURL = kassaAddress(v.Config);
  v.KassaHint = kKassaHint;
  if (v.Config.Server.empty()) v.Config.Server = defaultServer;
  // A pairing that failed shows the form again as it was typed.
  if (fout && fout->typed && v.Config.Token.empty()) {
    v.Config.Server = fout->typed->first;
    v.Computer = fout->typed->second;
  }
  if (std::shared_ptr<QueueService> queues = queueService()) v.Queues = queues->snapshot();
  v.QueueHint = addPrinterHint();
  v.NoSystemText = noPrintSystemText();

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
  // A failure keeps what was typed (the code aside: that one needs retyping),
  // within reason: the form's fields are short.
  auto failed = [&](const std::string& text) {
    Outcome o{"fout", text};
    o.typed.emplace(formValue(form, "server").substr(0, 2048), formValue(form, "naam").substr(0, 240));
    back(reply, std::move(o));
  };
  std::string server;
  if (Error e = cleanServer(formValue(form, "server"), server)) {
    failed(e.text());
    return;
  }
  std::string code = normaliseCode(formValue(form, "code"));
  if (code.size() != 8) {
    failed("De koppelcode heeft 8 tekens. Je vindt hem in de backoffice onder Printers.");
    return;
  }
  std::string naam = trimSpace(formValue(form, "naam"));
  if (naam.empty()) naam = hostName();

  PairResult res;
  if (Error e = pair(server, code, naam, res)) {
    logLine("koppelen mislukt: " + clipText(e.logText()));
    failed(e.text());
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

  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.revoked = false;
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
  Outcome o = scanAsked(nets.accepted.empty()
                            ? "Hij zoekt weer alleen in het eigen netwerk."
                            : "Opgeslagen. Bezig met zoeken in " + join(nets.accepted, ".x, ") + ".x…");
  if (nets.accepted.empty()) o.scans.reset();  // nothing on the page waits for this scan
  back(reply, std::move(o));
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
    back(reply, scanAsked("Bezig met zoeken naar printers…"));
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
    } else if (req->path == "/favicon.ico") {
      icon(out);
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
  std::vector<EventGroup> events;
  bool paired = false, connected = false, scanning = false;
  uint64_t scans = 0;
  std::string lastErr, lastSeen;
  // Read before the board: the queue service's locks are never taken inside state.mu.
  QueueSnapshot queues;
  if (std::shared_ptr<QueueService> service = queueService()) queues = service->snapshot();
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
    scans = state.scans;
    log = state.log;
    events = state.events;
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
  // The page's list: the same events folded, with their count and first time.
  Json ev = nullptr;
  for (const auto& g : events) {
    Json o = Json::object();
    o["when"] = g.Last;
    o["text"] = g.Text;
    o["ok"] = g.OK;
    o["count"] = g.Count;
    o["first"] = g.First;
    ev.push_back(std::move(o));
  }
  Json local = Json::object();
  local["source"] = queueSourceName(queues.source);
  Json rows = Json::array();
  for (const QueueRow& q : queueRows(queues)) {
    Json o = Json::object();
    o["name"] = q.name;
    o["description"] = q.description;
    o["state"] = q.state;
    o["address"] = q.address;
    o["dot"] = q.dot;
    rows.push_back(std::move(o));
  }
  local["printers"] = std::move(rows);
  // Written as text in one piece, the printers included: a reply may list very
  // many printers, and a tree (or copies of the text) would cost many times it.
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out.reserve(256 + printers.size() * 120);
  // Members in byte order of their keys.
  out += "{\"connected\":";
  out += boolean(connected);
  out += ",\"error\":" + jsonString(lastErr);
  out += ",\"events\":" + jsonCompact(ev);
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
    // Whether a status report or a delivery has seen it yet.
    out += ",\"checked\":";
    out += boolean(it != status.end());
    out += "}";
  }
  if (!printers.empty()) out += "]";
  out += ",\"queues\":" + jsonCompact(local);
  out += ",\"scanning\":";
  out += boolean(scanning);
  out += ",\"scans\":" + std::to_string(scans);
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
