/*
 * Holds the control page as one HTML template with mustache-like tags and turns a PageView into
 * its markup. parsePageTemplate must run first. HtmlTemplate::parse splits the text into literal
 * text, value and section parts. It refuses unknown names, unbalanced sections, and any value
 * placeholder that HtmlScanner finds outside element text or a quoted attribute that is not a URL,
 * script or style. renderPage then maps the view's fields to strings, with "1" or "" for flags and
 * the queue rows as a list, and renders the parsed parts with every inserted value escaped.
 * queueRows and queueSourceName shape the local printer data the same way for the page and for the
 * status document.
 */
#include "ui_page.h"

#include <memory>
#include <stdexcept>

#include "support/text.h"

namespace zd {

namespace {

// The control page. Placeholders stand only in element text and quoted
// attribute values; the script reads everything live from "/status.json".
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="nl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Kovra Zendoor</title>
<link rel="icon" href="/favicon.ico" type="image/svg+xml">
<style>
*{box-sizing:border-box}
body{margin:0;background:#eef1f4;color:#1f2a30;font:16px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
main{max-width:760px;margin:0 auto;padding:24px 16px 48px}
h1{font-size:24px;line-height:1.25;margin:0 0 6px}
h2{font-size:18px;line-height:1.3;margin:0}
p{margin:8px 0 0}
.muted{color:#5b6770;font-size:15px}
.small{font-size:14px;word-break:break-all}
.card{background:#fff;border:1px solid #dfe5ea;border-radius:14px;padding:18px;margin-top:14px}
.head{display:flex;justify-content:space-between;align-items:center;gap:12px}
.note{border:1px solid;border-radius:10px;padding:10px 14px;margin-top:14px}
.note.ok{background:#e7f6ec;border-color:#b5dfc3;color:#1d6b3a}
.note.fout{background:#fbebeb;border-color:#f0c4c4;color:#8a1f1f}
.badge{display:inline-block;font-size:13px;line-height:1.4;padding:2px 10px;border-radius:999px;border:1px solid #dfe5ea;background:#f4f6f8;color:#5b6770;white-space:nowrap}
.badge.on{background:#e7f6ec;border-color:#b5dfc3;color:#1d6b3a}
.badge.off{background:#fbebeb;border-color:#f0c4c4;color:#8a1f1f}
.row{display:flex;flex-wrap:wrap;align-items:center;gap:10px 16px;margin-top:14px}
form{margin:0}
button{font:inherit;cursor:pointer;border-radius:10px;padding:8px 16px}
.primary{background:#a3222f;border:1px solid #a3222f;color:#fff;font-weight:600}
.secondary{background:#fff;border:1px solid #dfe5ea;color:#1f2a30}
.link{background:none;border:none;padding:0;color:#5b6770;text-decoration:underline}
label{display:block;font-weight:600;font-size:14px;margin:14px 0 4px}
input[type=text],input[type=url]{display:block;width:100%;font:inherit;color:inherit;padding:8px 10px;border:1px solid #c9d2da;border-radius:9px;background:#fff}
#code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:20px;text-transform:uppercase;letter-spacing:.12em}
ul.list{list-style:none;margin:10px 0 0;padding:0}
ul.list li{display:flex;justify-content:space-between;align-items:center;gap:12px;padding:8px 0;border-top:1px solid #dfe5ea;font-size:14px}
ul.list li:first-child{border-top:none}
ul.list.log li{justify-content:flex-start;align-items:baseline}
#printers li>.meta{white-space:nowrap}
.n{display:block;font-size:13px}
.meta{color:#5b6770}
.dot{display:inline-block;width:8px;height:8px;border-radius:50%;background:#c4c9d0;margin-right:8px;vertical-align:middle}
.dot.on{background:#3ba55c}
.dot.warn{background:#e0a100}
.t{color:#5b6770;font-variant-numeric:tabular-nums}
.bad{color:#8a1f1f}
details{margin-top:14px}
summary{cursor:pointer}
.stop{margin-top:18px;text-align:center}
</style>
</head>
<body>
<main>
<h1>Kovra Zendoor</h1>
<p class="muted">Laat dit programma aanstaan op deze computer. Het haalt de bonnen op en stuurt ze naar de bonprinters in het netwerk (wifi of kabel). Versie {{Version}}.</p>
{{#Msg}}<div class="note ok" role="status" id="msg"{{#MsgScans}} data-scans="{{MsgScans}}"{{/MsgScans}}>{{Msg}}</div>
{{/Msg}}{{#Err}}<div class="note fout" role="alert">{{Err}}</div>
{{/Err}}{{#Config.Token}}
<section class="card">
<div class="head"><h2>Verbinding</h2><span id="conn" class="badge">…</span></div>
<p>Gekoppeld met <b>{{Config.Name}}</b> via {{Config.Server}}.</p>
<p id="err" class="muted"></p>
<p id="seen" class="muted" hidden></p>
<p id="offline" hidden>Printen vanaf de kassa werkt gewoon door.</p>
<div class="row">
<form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="autostart"><input type="hidden" name="aan" value="{{#Config.Autostart}}0{{/Config.Autostart}}{{^Config.Autostart}}1{{/Config.Autostart}}"><button type="submit" class="secondary">{{#Config.Autostart}}Niet automatisch starten{{/Config.Autostart}}{{^Config.Autostart}}Automatisch starten bij opstarten{{/Config.Autostart}}</button></form>
<form method="post" action="/actie" onsubmit="return confirm('Ontkoppelen? Er worden dan geen bonnen meer geprint via deze computer.')"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="ontkoppel"><button type="submit" class="link">Ontkoppelen</button></form>
</div>
{{#Start}}<div class="note fout" role="alert">{{Start}}</div>
{{/Start}}{{^Start}}{{#Config.Autostart}}<p class="muted">Start automatisch als deze computer aangaat (staat in de lijst {{StartList}}).</p>
{{/Config.Autostart}}{{/Start}}</section>
<section class="card">
<div class="head"><h2>Kassa op deze computer</h2>{{#Config.Kassa}}<span class="badge on">Opent bij opstarten</span>{{/Config.Kassa}}{{^Config.Kassa}}<span class="badge">Uit</span>{{/Config.Kassa}}</div>
<p class="muted">Staat de kassa op deze computer? Dan opent hij vanzelf als de computer aangaat, zonder adresbalk. {{KassaHint}}</p>
<p class="muted small">{{KassaURL}}</p>
<div class="row">
<form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="kassa"><input type="hidden" name="aan" value="{{#Config.Kassa}}0{{/Config.Kassa}}{{^Config.Kassa}}1{{/Config.Kassa}}">{{#Config.Kassa}}<button type="submit" class="secondary">Niet meer openen bij opstarten</button>{{/Config.Kassa}}{{^Config.Kassa}}<button type="submit" class="primary">Kassa openen bij opstarten</button>{{/Config.Kassa}}</form>
<form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="kassa_nu"><button type="submit" class="secondary">Kassa nu openen</button></form>
</div>
{{#Config.Kassa}}{{^Config.Autostart}}<div class="note fout" role="alert">Automatisch starten staat uit. Zet dat hierboven aan, anders opent de kassa niet vanzelf.</div>
{{/Config.Autostart}}{{/Config.Kassa}}</section>
<section class="card">
<h2>Printers</h2>
<p class="muted">Printers voeg je toe in de backoffice onder Printers.</p>
<ul id="printers" class="list"></ul>
</section>
{{/Config.Token}}{{^Config.Token}}{{#Revoked}}<div class="note fout" role="alert">{{Revoked}}</div>
{{/Revoked}}{{#Start}}<div class="note fout" role="alert">{{Start}}</div>
{{/Start}}<section class="card">
<h2>Koppelen</h2>
<p class="muted">Maak in de backoffice onder <b>Printers → Zendoor</b> een koppelcode en vul hem hier in.</p>
<form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="koppel">
<label for="server">Website</label><input type="text" id="server" name="server" value="{{Config.Server}}" inputmode="url" autocomplete="url" autocapitalize="off" spellcheck="false" required>
<label for="code">Koppelcode</label><input type="text" id="code" name="code" maxlength="9" autocomplete="off" placeholder="ABCD 2345" required autofocus>
<label for="naam">Naam van deze computer</label><input type="text" id="naam" name="naam" maxlength="60" value="{{Computer}}">
<div class="row"><button type="submit" class="primary">Koppelen</button></div>
</form>
</section>
{{/Config.Token}}<section class="card">
<div class="head"><h2>Gevonden in het netwerk</h2><form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="zoek"><button type="submit" class="secondary">Opnieuw zoeken</button></form></div>
<p class="muted">Bonprinters die op poort 9100 luisteren. Na het koppelen zie je ze ook in de backoffice, met een knop Toevoegen.</p>
<ul id="found" class="list"></ul>
<details{{#Config.Extra}} open{{/Config.Extra}}>
<summary>Printer staat in een ander netwerk?</summary>
<p class="muted">Heeft de zaak twee netwerken (bijv. de kassa en printers op 192.168.1.x en de wifi op 192.168.68.x), vul dan het andere netwerk in. De zendoor zoekt daar dan ook. Je kunt het IP-adres van de printer ook gewoon in de backoffice invullen.</p>
<form method="post" action="/actie"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="netten">
<label for="netten">Extra netwerk (eerste drie getallen)</label><input type="text" id="netten" name="netten" inputmode="decimal" placeholder="192.168.1" value="{{Config.Extra}}">
<div class="row"><button type="submit" class="primary">Opslaan en zoeken</button></div>
</form>
</details>
</section>
<section class="card" id="local">
<h2>Printers op deze computer</h2>
<p class="muted" data-local="notread"{{^QueuesNotRead}} hidden{{/QueuesNotRead}}>De printers van deze computer worden gelezen…</p>
<p class="muted" data-local="nosystem"{{^QueuesNoSystem}} hidden{{/QueuesNoSystem}}>{{NoSystemText}}</p>
<p class="muted" data-local="any"{{^QueuesAny}} hidden{{/QueuesAny}}>Printers die aan deze computer hangen, bijvoorbeeld met een USB-kabel. Voeg ze in de backoffice toe als netwerkprinter met het adres dat erbij staat (of met Toevoegen bij Gevonden in het netwerk).</p>
<ul id="queues" class="list"{{^QueuesAny}} hidden{{/QueuesAny}}>
{{#Queues}}<li><span><span class="{{Queue.Dot}}"></span><b>{{Queue.Name}}</b>{{#Queue.Description}} <span class="meta">{{Queue.Description}}</span>{{/Queue.Description}}</span><span class="meta">{{Queue.State}} · {{Queue.Address}}</span></li>
{{/Queues}}</ul>
<p class="muted" data-local="none"{{^QueuesNone}} hidden{{/QueuesNone}}>Geen printers gevonden op deze computer. Een USB-bonprinter voeg je toe in {{QueueHint}}; daarna staat hij hier en kies je hem in de backoffice.</p>
</section>
<section class="card">
<h2>Laatste meldingen</h2>
<ul id="log" class="list log"></ul>
</section>
<form method="post" action="/actie" class="stop" onsubmit="return confirm('Zendoor stoppen? Er worden dan geen bonnen meer geprint.')"><input type="hidden" name="key" value="{{Key}}"><input type="hidden" name="do" value="stop"><button type="submit" class="link">Zendoor stoppen</button></form>
</main>
<script>
(function () {
  "use strict";
  function esc(v) {
    if (v === undefined || v === null) return "";
    return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
  }
  function el(id) { return document.getElementById(id); }
  function rows(list, row, empty) {
    if (!list || !list.length) return '<li class="meta">' + empty + "</li>";
    return list.map(row).join("");
  }
  function printerRow(p) {
    var st = p.status ? String(p.status) : "";
    var dot = st === "OK" ? "dot on" : (st !== "" ? "dot warn" : "dot");
    // Not seen by a status report or a delivery yet: no verdict.
    var text = p.checked === false ? "controleren…" : (st !== "" ? esc(st) : "niet bereikbaar");
    return '<li><span><span class="' + dot + '"></span><b>' + esc(p.name) + "</b> " +
      '<span class="meta">' + esc(p.ip) + ":" + esc(p.port) + "</span></span>" +
      '<span class="meta">' + text + "</span></li>";
  }
  function foundRow(f) {
    var brand = f.brand ? String(f.brand) : "";
    var name = (brand !== "" ? brand.charAt(0).toUpperCase() + brand.slice(1) + " " : "") +
      (f.model ? String(f.model) : "Printer");
    return "<li><b>" + esc(name) + '</b> <span class="meta">' + esc(f.ip) + ":" + esc(f.port) + "</span></li>";
  }
  // One event; the same one repeated shows once, with how often and when.
  function logRow(e) {
    var times = e.count > 1 ? '<span class="t n">' + esc(e.count) + "×, " + esc(e.first) + "–" + esc(e.when) + "</span>" : "";
    return '<li><span class="t">' + esc(e.when) + "</span> <span><span" + (e.ok ? "" : ' class="bad"') + ">" +
      esc(e.text) + "</span>" + times + "</span></li>";
  }
  function queueRow(q) {
    return '<li><span><span class="' + esc(q.dot) + '"></span><b>' + esc(q.name) + "</b>" +
      (q.description ? ' <span class="meta">' + esc(q.description) + "</span>" : "") + "</span>" +
      '<span class="meta">' + esc(q.state) + " · " + esc(q.address) + "</span></li>";
  }
  function drawLocal(q) {
    var list = el("queues"), card = el("local");
    if (!q || !list || !card) return;
    var any = q.printers && q.printers.length > 0;
    var show = q.source === "read" ? (any ? "any" : "none") : q.source;
    var notes = card.querySelectorAll("[data-local]");
    for (var i = 0; i < notes.length; i++) notes[i].hidden = notes[i].getAttribute("data-local") !== show;
    list.hidden = !any;
    list.innerHTML = any ? q.printers.map(queueRow).join("") : "";
  }
  // A note that waits for a scan follows it: once that scan is done, it says so.
  function drawScanNote(s) {
    var msg = el("msg");
    if (!msg || !msg.hasAttribute("data-scans") || s.scanning) return;
    if (!(s.scans > Number(msg.getAttribute("data-scans")))) return;
    msg.removeAttribute("data-scans");
    msg.innerHTML = "Zoeken klaar: " + esc(s.found ? s.found.length : 0) + " printer(s) gevonden.";
  }
  function draw(s) {
    var conn = el("conn"), err = el("err"), printers = el("printers"), found = el("found"), log = el("log");
    // Paired or not is the page's layout: a change elsewhere loads it afresh.
    if (typeof s.paired === "boolean" && s.paired !== !!conn) {
      location.replace("/");
      return;
    }
    if (conn) {
      conn.className = "badge " + (s.connected ? "on" : "off");
      conn.innerHTML = s.connected ? "Verbonden" : "Geen verbinding";
      if (err) err.innerHTML = s.error ? esc(s.error) : "";
      var seen = el("seen"), offline = el("offline");
      if (seen) {
        seen.innerHTML = s.last_seen ? "Laatst contact: " + esc(s.last_seen) : "";
        seen.hidden = !s.last_seen;
      }
      if (offline) offline.hidden = s.connected || !s.error;
    }
    if (printers) {
      printers.innerHTML = rows(s.printers, printerRow, "Nog geen printers met verbinding &quot;via de zendoor&quot;.");
    }
    if (found) {
      found.innerHTML = s.scanning ? '<li class="meta">Bezig met zoeken…</li>' : rows(s.found, foundRow, "Nog niets gevonden.");
    }
    if (log) log.innerHTML = rows(s.events, logRow, "Nog geen meldingen.");
    drawLocal(s.queues);
    drawScanNote(s);
  }
  function stopped() {
    var conn = el("conn");
    if (conn) {
      conn.className = "badge off";
      conn.innerHTML = "Zendoor gestopt";
    }
  }
  function tick() {
    fetch("/status.json", { cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (s === null || typeof s !== "object") throw new Error("geen status");
        draw(s);
      })
      .catch(stopped);
  }
  tick();
  setInterval(tick, 3000);
})();
</script>
</body>
</html>
)HTML";

// Every name a tag may use; parse fails with "unknown name" for any other. A new placeholder
// therefore needs an entry here and a value in renderPage or in the Queues items. A listed name
// that renderPage leaves out writes nothing and counts as unset in sections.
const std::set<std::string>& pageNames() {
  static const std::set<std::string> names = {
      "Version",      "Key",         "Msg",         "Err",           "Computer",
      "Start",        "StartList",   "KassaURL",    "KassaHint",     "Config.Token",
      "Config.Name",  "Config.Server", "Config.Autostart", "Config.Kassa", "Config.Extra",
      "QueuesNotRead", "QueuesNoSystem", "QueuesAny", "QueuesNone", "Queues", "QueueHint", "NoSystemText",
      "MsgScans",     "Revoked",
      "Queue.Dot",    "Queue.Name",  "Queue.Description", "Queue.State", "Queue.Address"};
  return names;
}

// Where the scanner stands in the HTML while parsing.
enum class Ctx { Text, TagName, InTag, AttrName, AfterAttrName, BeforeValue, ValueDq, ValueSq, ValueUnq, Comment, RawText };

// ASCII-only tests: bytes of multi-byte UTF-8 sequences are never letters or spaces here, and
// lowerAscii leaves them unchanged.
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Attributes whose value a browser treats as a URL, script or style: no
// placeholder may stand there, because HTML escaping does not make it safe.
bool unsafeAttribute(const std::string& name) {
  // Checked against the lowered attribute name the scanner collected, so HREF matches like href.
  // Any name starting with "on" counts as an event handler, as onsubmit does.
  static const std::set<std::string> kUnsafe = {"href",   "src",   "action",     "formaction",
                                                "style",  "srcdoc", "background", "poster",
                                                "data",   "codebase", "cite",     "xlink:href"};
  return startsWith(name, "on") || kUnsafe.count(name) > 0;
}

// Follows the HTML context character by character, far enough to tell element
// text and quoted attribute values from everything else.
class HtmlScanner {
 public:
  // Borrows the text: the viewed string must outlive the scanner, and parse keeps both within one
  // call.
  explicit HtmlScanner(std::string_view text) : text_(text) {}

  // Advances the context by the character at i. parse feeds every literal character in order and
  // skips the {{…}} tags itself, so both branches of a section are scanned as if always present:
  // value="{{#A}}0{{/A}}{{^A}}1{{/A}}" is scanned as value="01".
  void step(size_t i) {
    char c = text_[i];
    switch (ctx_) {
      case Ctx::Text:
        // A '<' starts a tag only when a letter or '/' follows; otherwise, as in "a < b", it stays
        // text.
        if (c == '<') {
          // A comment opener wins over a tag. commentStart_ marks the first byte after "<!--", so
          // the closing check can refuse dashes that belong to the opener.
          if (text_.substr(i).starts_with("<!--")) {
            ctx_ = Ctx::Comment;
            commentStart_ = i + 4;
          } else if (i + 1 < text_.size() && (isAsciiAlpha(text_[i + 1]) || text_[i + 1] == '/')) {
            ctx_ = Ctx::TagName;
            tag_.clear();
          }
        }
        break;
      case Ctx::TagName:
        if (c == '>') {
          endTag();
        } else if (isHtmlSpace(c)) {
          ctx_ = Ctx::InTag;
        } else {
          // For an end tag the '/' lands in tag_ as well: "</script>" collects "/script", so
          // endTag does not enter raw text again.
          tag_ += lowerAscii(c);
        }
        break;
      case Ctx::InTag:
        if (c == '>') {
          endTag();
        } else if (!isHtmlSpace(c) && c != '/') {
          ctx_ = Ctx::AttrName;
          attr_.assign(1, lowerAscii(c));
        }
        break;
      // A name ends at '=' (value follows), at '>' (tag ends), at whitespace (an '=' may still
      // follow), or at '/' (no value).
      case Ctx::AttrName:
        if (c == '=') {
          ctx_ = Ctx::BeforeValue;
        } else if (c == '>') {
          endTag();
        } else if (isHtmlSpace(c)) {
          ctx_ = Ctx::AfterAttrName;
        } else if (c == '/') {
          ctx_ = Ctx::InTag;
        } else {
          attr_ += lowerAscii(c);
        }
        break;
      // After a name and whitespace, any other non-space character starts a new attribute, so the
      // earlier one had no value.
      case Ctx::AfterAttrName:
        if (c == '=') {
          ctx_ = Ctx::BeforeValue;
        } else if (c == '>') {
          endTag();
        } else if (!isHtmlSpace(c) && c != '/') {
          ctx_ = Ctx::AttrName;
          attr_.assign(1, lowerAscii(c));
        }
        break;
      // Either quote opens a quoted value. Any other non-space character starts an unquoted value,
      // which ends at whitespace or '>'.
      case Ctx::BeforeValue:
        if (c == '"') {
          ctx_ = Ctx::ValueDq;
        } else if (c == '\'') {
          ctx_ = Ctx::ValueSq;
        } else if (c == '>') {
          endTag();
        } else if (!isHtmlSpace(c)) {
          ctx_ = Ctx::ValueUnq;
        }
        break;
      // Only the matching quote ends the value, so a '>' inside value="a>b" does not end the tag.
      case Ctx::ValueDq:
        if (c == '"') ctx_ = Ctx::InTag;
        break;
      case Ctx::ValueSq:
        if (c == '\'') ctx_ = Ctx::InTag;
        break;
      case Ctx::ValueUnq:
        if (isHtmlSpace(c)) {
          ctx_ = Ctx::InTag;
        } else if (c == '>') {
          endTag();
        }
        break;
      case Ctx::Comment:
        // A '>' ends a comment only when the two bytes before it are dashes past the opener. In
        // "<!---->" commentStart_ is 4 and the '>' at 6 passes (6 ≥ 6). In "<!-->" the '>' at 4
        // fails (4 < 6), so the comment goes on.
        if (c == '>' && i >= commentStart_ + 2 && text_.substr(i - 2, 3) == "-->") ctx_ = Ctx::Text;
        break;
      case Ctx::RawText:
        // Inside <script> or <style>, only the matching end tag, in any letter case, leaves raw
        // text. Its name is then collected again from the '<', as "/script" or "/style".
        if (c == '<' && toLowerAscii(text_.substr(i, rawEnd_.size())) == rawEnd_) {
          ctx_ = Ctx::TagName;
          tag_.clear();
        }
        break;
    }
  }

  // Empty when a value may be inserted here, else why not.
  std::string placeholderProblem() const {
    // Only element text and quoted values of attributes outside the unsafe list pass. Every other
    // context returns the reason that parse puts into its error message.
    switch (ctx_) {
      case Ctx::Text:
        return "";
      case Ctx::ValueDq:
      case Ctx::ValueSq:
        if (unsafeAttribute(attr_)) return "inside the URL, script or style attribute \"" + attr_ + "\"";
        return "";
      case Ctx::RawText:
        return "inside <" + tag_ + ">";
      case Ctx::Comment:
        return "inside a comment";
      case Ctx::ValueUnq:
        return "inside an unquoted attribute value";
      default:
        return "inside a tag";
    }
  }

 private:
  // Runs on the '>' of every tag. tag_ holds the lowered name, so only the start tags <script> and
  // <style> switch to raw text, with rawEnd_ "</script" or "</style".
  void endTag() {
    // Raw text: nothing inside is decoded, so escaping would not help there.
    if (tag_ == "script" || tag_ == "style") {
      ctx_ = Ctx::RawText;
      rawEnd_ = "</" + tag_;
    } else {
      ctx_ = Ctx::Text;
    }
  }

  std::string_view text_;
  // Starts in Text, as the template begins outside any tag.
  Ctx ctx_ = Ctx::Text;
  // Lowered tag name, with a leading '/' for end tags.
  std::string tag_;
  // Lowered name of the attribute being read. It is kept until the next attribute starts, so
  // placeholderProblem can name it while a value is open.
  std::string attr_;
  std::string rawEnd_;
  // Index of the first byte after "<!--".
  size_t commentStart_ = 0;
};

// Set only by parsePageTemplate after a successful parse. It stays empty until then, and
// renderPage returns "" while it is.
std::unique_ptr<const HtmlTemplate>& pageTemplate() {
  static std::unique_ptr<const HtmlTemplate> t;
  return t;
}

}  // namespace

// Builds the part tree in one pass. Literal characters go through the scanner and into Text parts,
// and "{{name}}" becomes a Value part. "{{#name}}" or "{{^name}}" opens a Section whose children
// collect until the matching "{{/name}}". On any error out is left unchanged and the Error gives
// the line; an empty Error means success.
Error HtmlTemplate::parse(std::string_view text, const std::set<std::string>& names, HtmlTemplate& out) {
  // An open section and the line of its opener, kept for the mismatch messages.
  struct Open {
    std::string name;
    size_t line;
  };
  // stack.back() is the list that new parts go into: root, or the children of the innermost open
  // section.
  std::vector<std::vector<Part>*> stack;
  std::vector<Open> open;
  std::vector<Part> root;
  stack.push_back(&root);
  HtmlScanner scanner(text);
  // Counts only newlines in literal text. A tag may not contain one, so the count stays correct.
  size_t line = 1;
  auto fail = [&](const std::string& what) {
    return Error::plain("template: line " + std::to_string(line) + ": " + what);
  };
  // Runs of literal characters merge into one Text part; a tag in between starts a new one.
  auto appendText = [&](char c) {
    auto& parts = *stack.back();
    if (parts.empty() || parts.back().kind != Part::Kind::Text) parts.push_back(Part{});
    parts.back().text += c;
  };

  size_t i = 0;
  while (i < text.size()) {
    // Tags are found before the scanner sees a character, so "{{" is a tag anywhere, raw text
    // included. The page's script and style contain no "{{".
    if (text.substr(i, 2) == "{{") {
      size_t end = text.find("}}", i + 2);
      if (end == std::string_view::npos) return fail("unterminated {{");
      // Spaces around the tag and after its sigil are dropped, so "{{ # Msg }}" opens the section
      // Msg. A '{' inside, as in "{{{Msg}}}", is refused, and so is a tag that spans a line end.
      std::string tag = trimSpace(text.substr(i + 2, end - i - 2));
      if (tag.find('\n') != std::string::npos || tag.find('{') != std::string::npos) return fail("malformed tag {{" + tag + "}}");
      char sigil = tag.empty() ? '\0' : tag[0];
      std::string name = (sigil == '#' || sigil == '^' || sigil == '/') ? trimSpace(tag.substr(1)) : tag;
      if (name.empty()) return fail("empty tag {{" + tag + "}}");
      if (names.count(name) == 0) return fail("unknown name \"" + name + "\"");
      if (sigil == '#' || sigil == '^') {
        Part p;
        p.kind = Part::Kind::Section;
        p.text = name;
        p.inverted = sigil == '^';
        stack.back()->push_back(std::move(p));
        // The pointer stays valid while the section is open. Until its close pops it, parts go
        // only into that children vector, and the parent vector does not grow.
        stack.push_back(&stack.back()->back().children);
        open.push_back({name, line});
      } else if (sigil == '/') {
        // A close must match the innermost open section by name: {{#A}}{{#B}}{{/A}} fails, naming
        // B and the line where B opened.
        if (open.empty()) return fail("{{/" + name + "}} closes no section");
        if (open.back().name != name)
          return fail("{{/" + name + "}} closes the section \"" + open.back().name + "\" opened on line " +
                      std::to_string(open.back().line));
        open.pop_back();
        stack.pop_back();
      } else {
        // Only value tags are checked against the scanner's context. Section tags may stand
        // anywhere, as in <details{{#Config.Extra}} open{{/Config.Extra}}>.
        std::string why = scanner.placeholderProblem();
        if (!why.empty()) return fail("placeholder {{" + name + "}} stands " + why);
        Part p;
        p.kind = Part::Kind::Value;
        p.text = name;
        stack.back()->push_back(std::move(p));
      }
      // Jumps past the closing braces; the tag's characters never reach the scanner or a Text
      // part.
      i = end + 2;
      continue;
    }
    scanner.step(i);
    if (text[i] == '\n') ++line;
    appendText(text[i]);
    ++i;
  }
  // Reports the innermost unclosed section at the line where it was opened.
  if (!open.empty()) {
    line = open.back().line;
    return fail("section \"" + open.back().name + "\" is never closed");
  }
  // out receives the parts only here, after the whole text has passed.
  out.parts_ = std::move(root);
  return {};
}

// Writes parts to out in order. scopes is a stack of value maps searched from the innermost
// outward, so a list item's names shadow the page's. A value that is missing from every scope
// writes nothing.
void HtmlTemplate::renderParts(const std::vector<Part>& parts, std::vector<const Values*>& scopes,
                               const Lists& lists, std::string& out) {
  auto lookup = [&](const std::string& name) -> const std::string* {
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
      auto it = (*s)->find(name);
      if (it != (*s)->end()) return &it->second;
    }
    return nullptr;
  };
  for (const auto& p : parts) {
    switch (p.kind) {
      case Part::Kind::Text:
        out += p.text;
        break;
      case Part::Kind::Value: {
        // Each value passes through validUtf8 and then htmlEscape before it is written; literal
        // text is written as it stands.
        if (const std::string* v = lookup(p.text)) out += htmlEscape(validUtf8(*v));
        break;
      }
      case Part::Kind::Section: {
        // A section named in lists repeats once per item, with that item as the innermost scope.
        // Inverted, it renders once and only when the list is empty. Lists are checked before
        // values, so a list name hides any value with the same name.
        if (auto list = lists.find(p.text); list != lists.end()) {
          if (p.inverted) {
            if (list->second.empty()) renderParts(p.children, scopes, lists, out);
            break;
          }
          for (const Values& item : list->second) {
            scopes.push_back(&item);
            renderParts(p.children, scopes, lists, out);
            scopes.pop_back();
          }
          break;
        }
        // Otherwise a value decides: "set" means present and non-empty. flag's "1" opens {{#…}},
        // while "" or a missing name opens {{^…}}.
        const std::string* v = lookup(p.text);
        bool set = v && !v->empty();
        if (set != p.inverted) renderParts(p.children, scopes, lists, out);
        break;
      }
    }
  }
}

// Each call builds its own scope stack and output; the parsed parts are only read.
std::string HtmlTemplate::render(const Values& values, const Lists& lists) const {
  std::string out;
  out.reserve(16384);
  std::vector<const Values*> scopes{&values};
  renderParts(parts_, scopes, lists, out);
  return out;
}

std::string_view pageTemplateText() { return kPage; }

// Parses into a fresh template and installs it only on success. A broken template throws with its
// line-numbered message and leaves pageTemplate as it was.
void parsePageTemplate() {
  auto t = std::make_unique<HtmlTemplate>();
  if (Error e = HtmlTemplate::parse(kPage, pageNames(), *t)) throw std::runtime_error(e.text());
  pageTemplate() = std::move(t);
}

// Turns a PageView into the strings the template names. Booleans become "1" or "" through flag so
// that sections can test them. Config.Extra is joined with ", ", giving "192.168.1, 10.0.5" for
// two networks.
std::string renderPage(const PageView& v) {
  const auto& t = pageTemplate();
  if (!t) return "";
  auto flag = [](bool b) { return b ? std::string("1") : std::string(); };
  // The four Queues flags match the script's drawLocal. NotRead and NoSystem follow the source,
  // and a Read source splits into QueuesAny or QueuesNone by whether any queue came back, so the
  // right note shows before the first status poll.
  HtmlTemplate::Values values = {
      {"Version", v.Version},
      {"Key", v.Key},
      {"Msg", v.Msg},
      {"MsgScans", v.MsgScans},
      {"Err", v.Err},
      {"Revoked", v.Revoked},
      {"Computer", v.Computer},
      {"Start", v.Start},
      {"StartList", v.StartList},
      {"KassaURL", v.KassaURL},
      {"KassaHint", v.KassaHint},
      {"Config.Token", v.Config.Token},
      {"Config.Name", v.Config.Name},
      {"Config.Server", v.Config.Server},
      {"Config.Autostart", flag(v.Config.Autostart)},
      {"Config.Kassa", flag(v.Config.Kassa)},
      {"Config.Extra", join(v.Config.Extra, ", ")},
      {"QueuesNotRead", flag(v.Queues.source == QueueSnapshot::Source::NotRead)},
      {"QueuesNoSystem", flag(v.Queues.source == QueueSnapshot::Source::NoSystem)},
      {"QueuesAny", flag(v.Queues.source == QueueSnapshot::Source::Read && !v.Queues.queues.empty())},
      {"QueuesNone", flag(v.Queues.source == QueueSnapshot::Source::Read && v.Queues.queues.empty())},
      {"QueueHint", v.QueueHint},
      {"NoSystemText", v.NoSystemText},
  };
  // Queues is always present in lists, even with no rows, so {{#Queues}} repeats zero times
  // instead of falling back to a value lookup.
  HtmlTemplate::Lists lists;
  std::vector<HtmlTemplate::Values>& queues = lists["Queues"];
  for (const QueueRow& q : queueRows(v.Queues)) {
    queues.push_back({{"Queue.Dot", q.dot},
                      {"Queue.Name", q.name},
                      {"Queue.Description", q.description},
                      {"Queue.State", q.state},
                      {"Queue.Address", q.address}});
  }
  return t->render(values, lists);
}

std::vector<QueueRow> queueRows(const QueueSnapshot& snapshot) {
  std::vector<QueueRow> rows;
  rows.reserve(snapshot.queues.size());
  for (const QueueView& q : snapshot.queues) {
    const QueueState st = queueState(q.info);
    QueueRow row;
    row.name = q.info.name;
    row.description = queueDescription(q.info);
    row.state = queueStateText(st);
    row.address = q.port ? "127.0.0.1:" + std::to_string(q.port) : std::string("-");
    row.dot = "dot";
    // Not served: the dot stays plain "dot", and the state text becomes "poort bezet" when the
    // queue has a port number and "geen poort" when it has none.
    if (!q.served) {
      row.state = q.port ? "poort bezet" : "geen poort";
    } else {
      row.dot += st == QueueState::Ready ? " on" : " warn";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives the strings that the script's drawLocal compares and that the data-local notes carry:
// "read" picks between the any and none notes, and the others name a note directly. Any other
// source reads as "notread".
const char* queueSourceName(QueueSnapshot::Source source) {
  switch (source) {
    case QueueSnapshot::Source::NoSystem:
      return "nosystem";
    case QueueSnapshot::Source::Read:
      return "read";
    default:
      return "notread";
  }
}

}  // namespace zd
