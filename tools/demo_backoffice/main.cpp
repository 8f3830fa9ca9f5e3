// demo-backoffice: a small stand-in for the shop's backoffice, for trying the
// bridge on one computer. It listens on loopback only, accepts one pairing code
// (shown on screen), hands out a few sample receipts in Dutch as ready ESC/POS
// bytes until the bridge reports each one printed, prints one line per event and
// serves a tiny point-of-sale page at /kassa/ that queues more receipts and
// prints directly through the bridge's local print API (offline printing).
// The HTTP handler runs on the server's one I/O thread; the shared state sits
// under one mutex and is never held across I/O.
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "escpos.h"
#include "support/clock.h"
#include "support/http_server.h"
#include "support/json.h"
#include "support/net.h"
#include "support/text.h"

namespace zd::demo {
namespace {

const std::string kApi = "/wp-json/kovra-printen/v1/";
const std::string kShopName = "Demozaak";
const std::string kPrinterName = "Demo-bonprinter";
constexpr int kWidth = 42;
constexpr int kPoll = 2;

// Writes one line at once, so lines of several threads never mix.
void say(const std::string& line) {
  static std::mutex outMu;
  std::lock_guard<std::mutex> lock(outMu);
  std::cout << "[" << clockText() << "] " << line << std::endl;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) nextRune(s, i);
  return n;
}

std::string euro(int64_t cents) {
  std::string c = std::to_string(cents % 100);
  if (c.size() < 2) c = "0" + c;
  return "€ " + std::to_string(cents / 100) + "," + c;
}

// left and right on one receipt line, padded to the paper width.
std::string row(const std::string& left, const std::string& right) {
  size_t used = runeCount(left) + runeCount(right);
  size_t pad = used < kWidth ? kWidth - used : 1;
  return left + std::string(pad, ' ') + right;
}

struct Item {
  int qty;
  std::string name;
  int64_t cents;  // per piece
};

struct Sample {
  std::string shop;     // printed large; at most 21 characters (double width)
  std::string address;
  std::string table;
  std::vector<Item> items;
  std::string payment;
  std::vector<std::string> footer;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = {
      {"Café De Gouden Leeuw", "Marktplein 12, Utrecht", "Tafel 4",
       {{2, "Koffie verkeerd", 350}, {1, "Appeltaart met slagroom", 450}},
       "Betaald met pin",
       {"Bedankt en tot ziens!"}},
      {"Eetcafé 't Hoekje", "Kerkstraat 3, Haarlem", "Tafel 7",
       {{1, "Erwtensoep met roggebrood", 675}, {1, "Crème brûlée", 650}, {2, "Koffie Brazilië", 320}},
       "Betaald contant",
       {"Geniet van uw dag!", "Bedankt en tot ziens!"}},
      {"Bakkerij Müller", "Dorpsweg 88, Zwolle", "Afhalen",
       {{1, "Volkorenbrood", 385}, {6, "Krentenbollen", 70}, {2, "Tompouce", 275}},
       "Betaald met pin",
       {"Ingrediënten en allergenen? Vraag het ons.", "Bedankt en tot ziens!"}},
  };
  return s;
}

// The plain receipt text; "##" lines print large.
std::string receiptText(const std::string& shop, const std::string& address, const std::string& head,
                        const std::vector<Item>& items, const std::string& payment,
                        const std::vector<std::string>& footer) {
  const std::string rule(kWidth, '-');
  std::string t = "##" + shop + "\n";
  if (!address.empty()) t += address + "\n";
  t += head + "\n" + rule + "\n";
  int64_t total = 0;
  for (const auto& it : items) {
    int64_t sum = it.cents * it.qty;
    total += sum;
    t += row(std::to_string(it.qty) + "x " + it.name, euro(sum)) + "\n";
  }
  t += rule + "\n";
  t += "##Totaal " + euro(total) + "\n";
  // Prices include 9% VAT.
  t += row("Waarvan btw 9%", euro((total * 9 + 54) / 109)) + "\n";
  if (!payment.empty()) t += payment + "\n";
  t += "\n";
  for (const auto& f : footer) t += f + "\n";
  return t;
}

struct Job {
  int64_t id = 0;
  std::string title;
  std::string text;
  std::string escpos;  // the bytes as sent
  bool done = false;
  int handedOut = 0;
  std::string lastError;
};

// The point-of-sale page's menu.
const std::vector<Item>& menu() {
  static const std::vector<Item> m = {
      {0, "Koffie", 280},      {0, "Cappuccino", 340},      {0, "Thee", 260},
      {0, "Appeltaart", 450},  {0, "Tosti ham/kaas", 525},  {0, "Crème brûlée", 650},
  };
  return m;
}

HttpResponse jsonReply(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.set("Content-Type", "application/json; charset=UTF-8");
  r.body = jsonCompact(body) + "\n";
  return r;
}

HttpResponse message(int status, const std::string& text) {
  Json j;
  j["message"] = text;
  return jsonReply(status, j);
}

HttpResponse htmlReply(std::string body) {
  HttpResponse r;
  r.set("Content-Type", "text/html; charset=utf-8");
  r.set("Cache-Control", "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

// The key the point-of-sale page sends to the bridge's local print API: the
// backoffice derives it from the token it issued, the bridge does the same.
std::string localKey(const std::string& token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  const std::string k1 = hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  const std::string_view label = ZENDOOR_LOCAL_KEY_LABEL;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), k1.data(), static_cast<int>(k1.size()), reinterpret_cast<const unsigned char*>(label.data()),
           label.size(), mac, &len) == nullptr)
    return {};
  return hexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

HttpResponse redirect(const std::string& location) {
  HttpResponse r;
  r.status = 303;
  r.set("Location", location);
  return r;
}

class Backoffice {
 public:
  Backoffice(std::string code, std::string ownUrl, std::string printerHost, int printerPort, int receipts,
             std::string zendoor)
      : code_(std::move(code)), ownUrl_(std::move(ownUrl)), printerHost_(std::move(printerHost)),
        printerPort_(printerPort), zendoor_(std::move(zendoor)) {
    for (int i = 0; i < receipts; ++i) {
      const Sample& s = samples()[static_cast<size_t>(i) % samples().size()];
      int64_t id = nextId_++;
      addJob(id, s.shop, receiptText(s.shop, s.address, "Bon " + std::to_string(id) + " · " + s.table, s.items,
                                     s.payment, s.footer));
    }
  }

  HttpResponse handle(const HttpRequest& req) {
    // Only loopback names: a page elsewhere must not reach this through DNS rebinding.
    std::string host = hostOfHostHeader(req.header("Host"));
    auto v4 = parseIPv4(host);
    if (!(host == "localhost" || (v4 && (*v4)[0] == 127))) return plainError(403, "Niet toegestaan");

    const std::string& p = req.path;
    if (startsWith(p, kApi)) return api(req, p.substr(kApi.size()));
    if (p == "/") return redirect("/kassa/");
    if (p == "/kassa/" || p == "/kassa") {
      if (req.method != "GET" && req.method != "HEAD") return plainError(405, "Alleen GET");
      return kassaPage(req.rawQuery);
    }
    if (p == "/kassa/bon") return kassaOrder(req);
    if (p == "/stand.json") return stand();
    return plainError(404, "404 page not found");
  }

 private:
  void addJob(int64_t id, const std::string& title, std::string text) {
    Job j;
    j.id = id;
    j.title = title;
    j.escpos = escpos(text, 1, "epson", false);
    j.text = std::move(text);
    jobs_.push_back(std::move(j));
  }

  bool authorised(const HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu_);
    return !token_.empty() && constantTimeEqual(req.header("Authorization"), "Bearer " + token_);
  }

  HttpResponse api(const HttpRequest& req, const std::string& ep) {
    if (ep == "brug/koppel") return req.method == "POST" ? koppel(req) : message(405, "Alleen POST");
    if (ep != "brug/werk" && ep != "brug/klaar" && ep != "brug/status" && ep != "brug/gevonden")
      return message(404, "Onbekende route.");
    if (!authorised(req)) return message(401, "Deze zendoor is niet (meer) gekoppeld.");
    if (ep == "brug/werk") {
      if (req.method != "GET") return message(405, "Alleen GET");
      // Where the bridge's local print API listens on the shop network, when it says.
      std::lock_guard<std::mutex> lock(mu_);
      announced_ = req.header("X-Brug-Lan");
    }
    if (ep == "brug/werk") return werk();
    if (req.method != "POST") return message(405, "Alleen POST");
    Json body;
    if (jsonParse(req.body, body) || !body.is_object()) return message(400, "Ongeldige JSON.");
    if (ep == "brug/klaar") return klaar(body);
    if (ep == "brug/status") return status(body);
    return gevonden(body);
  }

  HttpResponse koppel(const HttpRequest& req) {
    Json body;
    std::string code, naam;
    if (!jsonParse(req.body, body) && body.is_object()) {
      if (body.contains("code") && body["code"].is_string()) code = body["code"].get<std::string>();
      if (body.contains("naam") && body["naam"].is_string()) naam = body["naam"].get<std::string>();
    }
    if (!constantTimeEqual(code, code_)) {
      say("Koppelen geweigerd: verkeerde koppelcode \"" + validUtf8(code) + "\".");
      return message(400, "Deze koppelcode klopt niet.");
    }
    std::string token = randomHex(32);
    {
      // A new pairing replaces the old one; the old token stops working.
      std::lock_guard<std::mutex> lock(mu_);
      token_ = token;
      polled_ = false;
      announced_.clear();
    }
    say("Gekoppeld met de zendoor op \"" + validUtf8(naam) + "\".");
    Json j;
    j["token"] = token;
    j["location"] = 1;
    j["name"] = kShopName;
    return jsonReply(200, j);
  }

  HttpResponse werk() {
    Json printer;
    printer["id"] = 1;
    printer["name"] = kPrinterName;
    printer["brand"] = "epson";
    printer["ip"] = printerHost_;
    printer["port"] = printerPort_;
    printer["width"] = kWidth;
    Json jobs = Json::array();
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!polled_) {
        polled_ = true;
        lines.push_back("De zendoor haalt werk op (elke " + std::to_string(kPoll) + " seconden).");
      }
      for (auto& j : jobs_) {
        if (j.done) continue;
        Json o;
        o["id"] = j.id;
        o["printer"] = 1;
        o["copies"] = 1;
        o["text"] = j.text;
        o["escpos"] = base64Encode(j.escpos);
        jobs.push_back(std::move(o));
        ++j.handedOut;
        lines.push_back("Bon " + std::to_string(j.id) + (j.handedOut == 1 ? "" : " opnieuw") +
                        " naar de zendoor gestuurd (" + j.title + ").");
      }
    }
    for (const auto& l : lines) say(l);
    Json w;
    w["printers"] = Json::array({printer});
    w["jobs"] = std::move(jobs);
    w["poll"] = kPoll;
    w["kassa"] = ownUrl_ + "/kassa/";
    return jsonReply(200, w);
  }

  HttpResponse klaar(const Json& body) {
    int64_t id = 0;
    if (!body.contains("id") || !jsonInt(body["id"], id)) return message(400, "Geen bonnummer.");
    bool ok = body.contains("ok") && body["ok"].is_boolean() && body["ok"].get<bool>();
    std::string msg = body.contains("message") && body["message"].is_string() ? body["message"].get<std::string>() : "";
    bool retry = body.contains("retry") && body["retry"].is_boolean() && body["retry"].get<bool>();
    std::string line;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Job* job = nullptr;
      for (auto& j : jobs_)
        if (j.id == id) job = &j;
      if (!job) return message(404, "Onbekende bon.");
      if (ok) {
        line = job->done ? "Bon " + std::to_string(id) + " nogmaals als geprint gemeld."
                         : "Bon " + std::to_string(id) + " geprint.";
        job->done = true;
        job->lastError.clear();
        ++printedReports_;
      } else {
        job->lastError = msg;
        line = "Bon " + std::to_string(id) + " niet geprint: " + validUtf8(msg) +
               (retry ? " (tijdelijk)" : "") + ". Hij wordt opnieuw aangeboden.";
      }
    }
    say(line);
    Json j;
    j["ok"] = true;
    return jsonReply(200, j);
  }

  HttpResponse status(const Json& body) {
    if (body.contains("printers") && body["printers"].is_array()) {
      for (const auto& p : body["printers"]) {
        if (!p.is_object()) continue;
        bool online = p.contains("online") && p["online"].is_boolean() && p["online"].get<bool>();
        std::string msg = p.contains("message") && p["message"].is_string() ? p["message"].get<std::string>() : "";
        std::string line = "Printerstatus " + kPrinterName + ": " + (online ? "online" : "offline") +
                           (msg.empty() ? "" : " (" + validUtf8(msg) + ")") + ".";
        {
          // The report comes every 30 seconds; only a change is news.
          std::lock_guard<std::mutex> lock(mu_);
          if (line == lastStatus_) continue;
          lastStatus_ = line;
        }
        say(line);
      }
    }
    Json j;
    j["ok"] = true;
    return jsonReply(200, j);
  }

  HttpResponse gevonden(const Json& body) {
    std::vector<std::string> found;
    if (body.contains("printers") && body["printers"].is_array()) {
      for (const auto& p : body["printers"]) {
        if (!p.is_object()) continue;
        auto s = [&](const char* k) {
          return p.contains(k) && p[k].is_string() ? validUtf8(p[k].get<std::string>()) : std::string();
        };
        int64_t port = 0;
        if (p.contains("port")) jsonInt(p["port"], port);
        std::string what = s("ip") + ":" + std::to_string(port);
        std::string model = trimSpace(s("brand") + " " + s("model"));
        if (!model.empty()) what += " (" + model + ")";
        found.push_back(what);
      }
    }
    say(found.empty() ? "Zoeken klaar: geen printers gevonden." : "Gevonden: " + join(found, ", ") + ".");
    Json j;
    j["ok"] = true;
    return jsonReply(200, j);
  }

  HttpResponse stand() {
    std::lock_guard<std::mutex> lock(mu_);
    Json j;
    j["gekoppeld"] = !token_.empty();
    Json printed = Json::array(), open = Json::array();
    for (const auto& job : jobs_) (job.done ? printed : open).push_back(job.id);
    j["geprint"] = std::move(printed);
    j["open"] = std::move(open);
    j["meldingen_ok"] = printedReports_;
    return jsonReply(200, j);
  }

  HttpResponse kassaOrder(const HttpRequest& req) {
    if (req.method != "POST") return plainError(405, "Alleen POST");
    // Forms from other sites must not queue receipts.
    std::string origin = req.header("Origin");
    if (!origin.empty() && origin != ownUrl_) return plainError(403, "Niet toegestaan");
    auto form = parseUrlEncoded(req.body);
    std::vector<Item> items;
    for (size_t i = 0; i < menu().size(); ++i) {
      std::string v = trimSpace(formValue(form, "p" + std::to_string(i)));
      int qty = 0;
      if (v.size() <= 2 && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos) qty = std::stoi(v);
      if (qty > 0) items.push_back({qty, menu()[i].name, menu()[i].cents});
    }
    if (items.empty()) return redirect("/kassa/?leeg=1");
    int64_t id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      id = nextId_++;
      addJob(id, "kassa", receiptText(kShopName, "", "Bon " + std::to_string(id) + " · " + clockText(), items,
                                      "Betaald met pin", {"Bedankt en tot ziens!"}));
    }
    say("Nieuwe bon " + std::to_string(id) + " uit de kassa klaargezet.");
    return redirect("/kassa/?bon=" + std::to_string(id));
  }

  HttpResponse kassaPage(const std::string& query) {
    auto q = parseUrlEncoded(query);
    std::string note;
    if (!formValue(q, "bon").empty())
      note = "<p class=\"ok\">Bon " + htmlEscape(formValue(q, "bon")) + " staat klaar; de zendoor print hem zo.</p>";
    else if (!formValue(q, "leeg").empty())
      note = "<p class=\"fout\">Kies eerst iets om af te rekenen.</p>";
    std::string rows;
    for (size_t i = 0; i < menu().size(); ++i) {
      rows += "<tr><td>" + htmlEscape(menu()[i].name) + "</td><td>" + htmlEscape(euro(menu()[i].cents)) +
              "</td><td><input type=\"number\" name=\"p" + std::to_string(i) +
              "\" min=\"0\" max=\"99\" value=\"0\"></td></tr>\n";
    }
    std::string list;
    Json offline = Json::object();
    {
      std::lock_guard<std::mutex> lock(mu_);
      offline["adres"] = "http://" + (announced_.empty() ? zendoor_ : announced_);
      offline["sleutel"] = token_.empty() ? std::string() : localKey(token_);
      for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        std::string state = it->done ? "geprint"
                            : !it->lastError.empty() ? "nog niet geprint: " + it->lastError
                            : it->handedOut > 0 ? "bij de zendoor"
                                                : "wacht op de zendoor";
        list += "<li>Bon " + std::to_string(it->id) + " (" + htmlEscape(it->title) + "): " + htmlEscape(state) +
                "</li>\n";
      }
    }
    return htmlReply(R"(<!doctype html>
<html lang="nl"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kassa – )" + kShopName + R"(</title>
<style>body{font-family:system-ui,sans-serif;max-width:34rem;margin:2rem auto;padding:0 1rem;color:#222}
table{border-collapse:collapse;width:100%}td{padding:.3rem .2rem;border-bottom:1px solid #eee}
input{width:4rem}button{margin-top:1rem;padding:.6rem 1rem;font-size:1rem}
.ok{color:#176a2c}.fout{color:#a01818}.muted{color:#777}</style></head>
<body><h1>Kassa – )" + kShopName + R"(</h1>
<p class="muted">Een voorbeeldkassa: afrekenen zet een bon klaar in de demo-backoffice; de zendoor haalt hem op en print hem.</p>
)" + note + R"(<form method="post" action="/kassa/bon"><table>
)" + rows + R"(</table><button type="submit">Afrekenen en bon printen</button></form>
<h2>Offline printen</h2>
<p class="muted">Deze knoppen gaan niet via de backoffice maar rechtstreeks naar de lokale print-API van de
zendoor (<code>)" + htmlEscape(offline["adres"].get<std::string>()) + R"(/lokaal/print</code>), met de sleutel die
de backoffice uit de koppeling afleidt. Zo blijven bonnen en de kassalade werken als het internet wegvalt.</p>
<p><button type="button" id="offline">Afrekenen en direct via de zendoor printen</button>
<button type="button" id="lade">Kassalade openen</button></p>
<p id="uitkomst" role="status"></p>
<h2>Bonnen</h2><p><a href="/kassa/">Vernieuwen</a></p><ul>
)" + list + R"(</ul>
<script>const zendoor = )" + jsonCompact(offline) + R"(, menu = )" + menuJson() + R"(;</script>
<script>
const uitkomst = document.getElementById("uitkomst");
const euro = (c) => "€ " + Math.floor(c / 100) + "," + String(c % 100).padStart(2, "0");
function bon() {
  const regels = [];
  let totaal = 0;
  document.querySelectorAll("form input[type=number]").forEach((veld, i) => {
    const n = parseInt(veld.value, 10) || 0;
    if (n > 0 && menu[i]) {
      totaal += n * menu[i].centen;
      const links = n + "x " + menu[i].naam, rechts = euro(n * menu[i].centen);
      regels.push(links + " ".repeat(Math.max(1, 42 - links.length - rechts.length)) + rechts);
    }
  });
  if (regels.length === 0) return "";
  const tijd = new Date().toLocaleTimeString("nl-NL");
  return "##)" + kShopName + R"(\nOffline bon · " + tijd + "\n" + "-".repeat(42) + "\n" + regels.join("\n") +
    "\n" + "-".repeat(42) + "\n##Totaal " + euro(totaal) + "\n\nBedankt en tot ziens!\n";
}
async function printOffline(text, lade) {
  if (!zendoor.sleutel) { uitkomst.textContent = "Koppel eerst de zendoor."; return; }
  if (!text && !lade) { uitkomst.className = "fout"; uitkomst.textContent = "Kies eerst iets om af te rekenen."; return; }
  uitkomst.className = "muted";
  uitkomst.textContent = "Bezig…";
  try {
    const antwoord = await fetch(zendoor.adres + "/lokaal/print", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Lokaal-Key": zendoor.sleutel },
      body: JSON.stringify({ printer: 1, text, copies: 1, lade }),
      targetAddressSpace: zendoor.adres.includes("//127.") ? "loopback" : "local",
    });
    const a = await antwoord.json();
    uitkomst.className = a.ok ? "ok" : "fout";
    uitkomst.textContent = a.ok ? (text ? "Geprint via de zendoor, zonder de backoffice." : "Kassalade geopend.")
                                : "Niet gelukt: " + (a.message || antwoord.status);
  } catch (e) {
    uitkomst.className = "fout";
    uitkomst.textContent = "De zendoor is niet bereikbaar op " + zendoor.adres + ".";
  }
}
document.getElementById("offline").onclick = () => printOffline(bon(), false);
document.getElementById("lade").onclick = () => printOffline("", true);
</script></body></html>
)");
  }

  // The menu for the page's script: names and prices in cents.
  static std::string menuJson() {
    Json list = Json::array();
    for (const auto& m : menu()) {
      Json o = Json::object();
      o["naam"] = m.name;
      o["centen"] = m.cents;
      list.push_back(std::move(o));
    }
    return jsonCompact(list);
  }

  const std::string code_, ownUrl_, printerHost_;
  const int printerPort_;
  const std::string zendoor_;  // the bridge's local print API when it announces none
  std::mutex mu_;
  std::string token_;
  std::string announced_;  // X-Brug-Lan of the latest poll
  bool polled_ = false;
  std::string lastStatus_;
  int64_t nextId_ = 1;
  int64_t printedReports_ = 0;
  std::vector<Job> jobs_;
};

// Eight characters A-Z and 0-9 from the cryptographic random source.
std::string randomCode() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string code;
  while (code.size() < 8) {
    std::string hex = randomHex(16);
    for (size_t i = 0; i + 1 < hex.size() && code.size() < 8; i += 2) {
      int b = std::stoi(hex.substr(i, 2), nullptr, 16);
      if (b < 252) code += kChars[b % 36];  // 252 = 7 * 36: no bias
    }
  }
  return code;
}

bool validCode(const std::string& c) {
  if (c.size() != 8) return false;
  for (char ch : c)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

const char* const kUsage =
    "gebruik: demo-backoffice [opties]\n"
    "  --listen HOST:PORT   adres van de backoffice, alleen loopback (standaard 127.0.0.1:8765)\n"
    "  --printer HOST:PORT  de bonprinter die de zendoor krijgt (standaard 127.0.0.1:9100)\n"
    "  --code CODE          koppelcode, 8 tekens A-Z en 0-9 (standaard willekeurig)\n"
    "  --receipts N         aantal voorbeeldbonnen, 0 tot 99 (standaard 3)\n"
    "  --zendoor HOST:PORT  de lokale print-API van de zendoor, als hij geen adres meldt\n"
    "                       (standaard 127.0.0.1:9180, de zendoor op deze computer)\n";

int usage(const std::string& why) {
  std::cerr << "demo-backoffice: " << why << "\n" << kUsage;
  return 2;
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:8765", printer = "127.0.0.1:9100", code, zendoor = "127.0.0.1:9180";
  int receipts = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usage("waarde ontbreekt bij " + a);
    std::string v = argv[++i];
    if (a == "--listen") {
      listen = v;
    } else if (a == "--printer") {
      printer = v;
    } else if (a == "--code") {
      code = toUpperAscii(v);
      if (!validCode(code)) return usage("de koppelcode heeft 8 tekens, A-Z en 0-9");
    } else if (a == "--zendoor") {
      std::string zHost, zPort;
      if (!splitHostPort(v, zHost, zPort) || zHost.empty() || zPort.empty()) return usage("--zendoor: verwacht HOST:PORT");
      zendoor = v;
    } else if (a == "--receipts") {
      if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos)
        return usage("--receipts: een getal van 0 tot 99");
      receipts = std::stoi(v);
    } else {
      return usage("onbekende optie " + a);
    }
  }

  std::string host, port;
  if (!splitHostPort(listen, host, port) || port.empty()) return usage("--listen: verwacht HOST:PORT");
  auto v4 = parseIPv4(host);
  // It hands out tokens to whoever knows the code: never on a shop network.
  if (!(host == "localhost" || (v4 && (*v4)[0] == 127)))
    return usage("--listen: alleen loopback (127.0.0.1 of localhost)");
  std::string pHost, pPort;
  if (!splitHostPort(printer, pHost, pPort) || pHost.empty() || pPort.empty() ||
      pPort.find_first_not_of("0123456789") != std::string::npos || pPort.size() > 5 || std::stoi(pPort) < 1 ||
      std::stoi(pPort) > 65535)
    return usage("--printer: verwacht HOST:PORT");
  if (code.empty()) code = randomCode();

  std::string err;
  int fd = listenTcp(listen, &err);
  if (fd < 0) {
    std::cerr << "demo-backoffice: kan niet luisteren op " << listen << ": " << err << "\n";
    return 1;
  }
  const std::string ownUrl = "http://" + host + ":" + std::to_string(localPort(fd));

  // Ctrl-C and SIGTERM end the server from a thread of their own.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Backoffice bo(code, ownUrl, pHost, std::stoi(pPort), receipts, zendoor);
  HttpServer server(
      fd, [&bo](std::shared_ptr<const HttpRequest> req, HttpReply reply) { reply(bo.handle(*req)); },
      HttpServer::Options{});

  std::cout << "Demo-backoffice \"" << kShopName << "\" draait op " << ownUrl << "\n"
            << "Bonprinter: " << kPrinterName << " op " << printer << "\n"
            << "Kassa: " << ownUrl << "/kassa/\n"
            << "\n  ==========================\n"
            << "    Koppelcode: " << code << "\n"
            << "  ==========================\n\n"
            << receipts << (receipts == 1 ? " voorbeeldbon staat" : " voorbeeldbonnen staan")
            << " klaar voor de zendoor.\n"
            << std::flush;

  std::thread signals([&server, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.stop();
  });
  std::string failure = server.run();
  pthread_kill(signals.native_handle(), SIGTERM);  // wakes the waiter when run() ended by itself
  signals.join();
  if (!failure.empty()) {
    std::cerr << "demo-backoffice: " << failure << "\n";
    return 1;
  }
  say("Demo-backoffice gestopt.");
  return 0;
}

}  // namespace
}  // namespace zd::demo

int main(int argc, char** argv) { return zd::demo::run(argc, argv); }
