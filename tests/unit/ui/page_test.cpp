// The control page: its layouts, texts, forms and escaping, rendered directly
// and through the handler.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "autostart.h"
#include "fakes/bridge_process.h"
#include "fakes/fake_queue_system.h"
#include "queues.h"
#include "support/sys.h"
#include "ui_page.h"
#include "ui_test.h"

namespace zd::uitest {
namespace {

// The macOS start-list text, so the paired autostart line below names the macOS settings path.
const char* kStartListText = kMacStartList;
const char* kHint = "Opent de kassa in de browser. Zet de kassa op volledig scherm via het menu van de kassa.";
// Every action form carries this key, so counting occurrences of the key counts forms.
const std::string kKey(32, 'a');

bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

// The next search starts one past the start of each match, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t count(const std::string& html, const std::string& part) {
  size_t n = 0;
  for (size_t at = html.find(part); at != std::string::npos; at = html.find(part, at + 1)) ++n;
  return n;
}

// Every part appears, in this order.
void expectInOrder(const std::string& html, std::initializer_list<std::string> parts) {
  size_t at = 0;
  for (const auto& p : parts) {
    size_t found = html.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order): " << p;
    at = found + p.size();
  }
}

// The two hidden inputs that open each action form: the page key, then the action name in "do".
std::string formFor(const std::string& what) {
  return "<input type=\"hidden\" name=\"key\" value=\"" + kKey + "\"><input type=\"hidden\" name=\"do\" value=\"" +
         what + "\">";
}

// An unpaired view, because it has no token. The other fields give the page fixed texts to match.
PageView baseView() {
  PageView v;
  v.Version = "0.1.8";
  v.Key = kKey;
  v.Config.Server = "https://shop.example";
  v.StartList = kStartListText;
  v.KassaURL = "https://shop.example/kassa/";
  v.KassaHint = kHint;
  v.Computer = "kassa-mac";
  return v;
}

// A 64-character token makes the view paired; the name appears in the "Gekoppeld met" line.
PageView pairedView() {
  PageView v = baseView();
  v.Config.Token = std::string(64, 't');
  v.Config.Name = "Zaak Noord";
  return v;
}

class PageRenderTest : public ::testing::Test {
 protected:
  // The template is parsed once for the whole suite, before renderPage is called.
  static void SetUpTestSuite() { parsePageTemplate(); }
};

TEST_F(PageRenderTest, DocumentFrame) {
  std::string html = renderPage(baseView());
  expectInOrder(html, {"<!DOCTYPE html>", "<html lang=\"nl\">", "<meta charset=\"utf-8\">",
                       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
                       "<title>Kovra Zendoor</title>", "<h1>Kovra Zendoor</h1>",
                       "Laat dit programma aanstaan op deze computer. Het haalt de bonnen op en stuurt ze naar de "
                       "bonprinters in het netwerk (wifi of kabel). Versie 0.1.8.</p>"});
  // No external resources of any kind.
  EXPECT_FALSE(has(html, "src="));
  // The one link: the bridge's own icon.
  EXPECT_EQ(count(html, "href="), 1u);
  // The one href is this icon link, which is served by the bridge's own favicon route.
  EXPECT_TRUE(has(html, "<link rel=\"icon\" href=\"/favicon.ico\" type=\"image/svg+xml\">"));
  EXPECT_FALSE(has(html, "http://"));
}

TEST_F(PageRenderTest, UnpairedLayout) {
  PageView v = baseView();
  // Both problems are set, to fix their order: the revoked note comes first, then the location
  // note, and both come above the pairing card.
  v.Start = kMacLocationMessage;
  v.Revoked = kRevokedEvent;
  std::string html = renderPage(v);
  // Why it is not paired comes first; a bare domain is fine in the website field.
  expectInOrder(html, {"<h1>Kovra Zendoor</h1>",
                       "<div class=\"note fout\" role=\"alert\">De koppeling is verbroken in de backoffice. Koppel "
                       "opnieuw met een nieuwe code.</div>",
                       "<div class=\"note fout\" role=\"alert\">Automatisch starten bij opstarten kan pas als Kovra "
                       "Zendoor in de map Programma&#39;s staat.",
                       "<h2>Koppelen</h2>",
                       "Maak in de backoffice onder <b>Printers → Zendoor</b> een koppelcode en vul hem hier in.",
                       formFor("koppel"),
                       "<label for=\"server\">Website</label><input type=\"text\" id=\"server\" name=\"server\" "
                       "value=\"https://shop.example\" inputmode=\"url\" autocomplete=\"url\" autocapitalize=\"off\" "
                       "spellcheck=\"false\" required>",
                       "<label for=\"code\">Koppelcode</label><input type=\"text\" id=\"code\" name=\"code\" "
                       "maxlength=\"9\" autocomplete=\"off\" placeholder=\"ABCD 2345\" required autofocus>",
                       "<label for=\"naam\">Naam van deze computer</label><input type=\"text\" id=\"naam\" "
                       "name=\"naam\" maxlength=\"60\" value=\"kassa-mac\">",
                       "class=\"primary\">Koppelen</button>", "<h2>Gevonden in het netwerk</h2>",
                       "<h2>Laatste meldingen</h2>", formFor("stop")});
  // None of the paired layout's cards, ids or actions may appear on the unpaired page.
  for (const char* absent : {"Verbinding", "Kassa op deze computer", "<h2>Printers</h2>", "id=\"conn\"",
                             "id=\"printers\"", "ontkoppel", "kassa_nu", "\"autostart\""}) {
    EXPECT_FALSE(has(html, absent)) << absent;
  }
  // Four forms carry the key (koppel, zoek, netten, stop), and the count of post forms is also
  // four, so no form lacks the key.
  EXPECT_EQ(count(html, "name=\"key\" value=\"" + kKey + "\""), 4u);  // koppel, zoek, netten, stop
  EXPECT_EQ(count(html, "<form method=\"post\" action=\"/actie\""), 4u);
}

TEST_F(PageRenderTest, UnpairedWithoutProblemHasNoNote) {
  std::string html = renderPage(baseView());
  // With no message, error or problem, no note of any kind is rendered.
  EXPECT_FALSE(has(html, "class=\"note"));
}

TEST_F(PageRenderTest, PairedLayoutAutostartOnNoProblem) {
  // Autostart on with no problem shows a button to turn it off (aan=0) and the line naming where
  // the start entry lives.
  PageView v = pairedView();
  v.Config.Autostart = true;
  std::string html = renderPage(v);
  expectInOrder(
      html,
      {"<h2>Verbinding</h2><span id=\"conn\" class=\"badge\">…</span>",
       "<p>Gekoppeld met <b>Zaak Noord</b> via https://shop.example.</p>", "<p id=\"err\" class=\"muted\"></p>",
       "<p id=\"seen\" class=\"muted\" hidden></p>",
       "<p id=\"offline\" hidden>Printen vanaf de kassa werkt gewoon door.</p>",
       formFor("autostart") +
           "<input type=\"hidden\" name=\"aan\" value=\"0\"><button type=\"submit\" class=\"secondary\">Niet "
           "automatisch starten</button>",
       "<form method=\"post\" action=\"/actie\" onsubmit=\"return confirm('Ontkoppelen? Er worden dan geen bonnen "
       "meer geprint via deze computer.')\">" +
           formFor("ontkoppel") + "<button type=\"submit\" class=\"link\">Ontkoppelen</button>",
       "<p class=\"muted\">Start automatisch als deze computer aangaat (staat in de lijst Systeeminstellingen → "
       "Algemeen → Inloggen (bij Toestaan op de achtergrond)).</p>",
       "<h2>Kassa op deze computer</h2><span class=\"badge\">Uit</span>",
       "Staat de kassa op deze computer? Dan opent hij vanzelf als de computer aangaat, zonder adresbalk. Opent de "
       "kassa in de browser. Zet de kassa op volledig scherm via het menu van de kassa.",
       "<p class=\"muted small\">https://shop.example/kassa/</p>",
       formFor("kassa") +
           "<input type=\"hidden\" name=\"aan\" value=\"1\"><button type=\"submit\" class=\"primary\">Kassa openen "
           "bij opstarten</button>",
       formFor("kassa_nu") + "<button type=\"submit\" class=\"secondary\">Kassa nu openen</button>",
       "<h2>Printers</h2>", "Printers voeg je toe in de backoffice onder Printers.",
       "<ul id=\"printers\" class=\"list\"></ul>", "<h2>Gevonden in het netwerk</h2>",
       formFor("zoek") + "<button type=\"submit\" class=\"secondary\">Opnieuw zoeken</button>",
       "Bonprinters die op poort 9100 luisteren. Na het koppelen zie je ze ook in de backoffice, met een knop "
       "Toevoegen.",
       "<ul id=\"found\" class=\"list\"></ul>", "<summary>Printer staat in een ander netwerk?</summary>",
       "<h2>Laatste meldingen</h2>", "<ul id=\"log\" class=\"list log\"></ul>",
       "onsubmit=\"return confirm('Zendoor stoppen? Er worden dan geen bonnen meer geprint.')\">" + formFor("stop") +
           "<button type=\"submit\" class=\"link\">Zendoor stoppen</button>"});
  EXPECT_FALSE(has(html, "<h2>Koppelen</h2>"));
  EXPECT_FALSE(has(html, "Automatisch starten staat uit."));
  EXPECT_FALSE(has(html, "class=\"note"));
  // Seven keyed forms: autostart, ontkoppel, kassa, kassa_nu, zoek, netten and stop.
  EXPECT_EQ(count(html, "name=\"key\" value=\"" + kKey + "\""), 7u);
}

TEST_F(PageRenderTest, PairedAutostartOffAndProblem) {
  PageView v = pairedView();
  // Autostart off gives the opposite button (aan=1) and leaves out the "Start automatisch" line.
  std::string off = renderPage(v);
  EXPECT_TRUE(has(off, "<input type=\"hidden\" name=\"aan\" value=\"1\"><button type=\"submit\" "
                       "class=\"secondary\">Automatisch starten bij opstarten</button>"));
  EXPECT_FALSE(has(off, "Start automatisch als deze computer aangaat"));

  v.Config.Autostart = true;
  // With a start problem, the alert takes the line's place, after the unpair form and before the
  // kassa card.
  v.Start = kMacLocationMessage;
  std::string problem = renderPage(v);
  EXPECT_FALSE(has(problem, "Start automatisch als deze computer aangaat"));
  expectInOrder(problem, {"Ontkoppelen</button>", "<div class=\"note fout\" role=\"alert\">Automatisch starten bij "
                                                  "opstarten kan pas als Kovra Zendoor in de map Programma&#39;s",
                          "<h2>Kassa op deze computer</h2>"});
}

TEST_F(PageRenderTest, KassaOnWithAutostartOffWarns) {
  PageView v = pairedView();
  // The kassa is set to open at startup while autostart is off. The page warns after the kassa
  // card, and the warning goes once autostart is on.
  v.Config.Kassa = true;
  std::string html = renderPage(v);
  expectInOrder(html, {"<h2>Kassa op deze computer</h2><span class=\"badge on\">Opent bij opstarten</span>",
                       formFor("kassa") + "<input type=\"hidden\" name=\"aan\" value=\"0\"><button type=\"submit\" "
                                          "class=\"secondary\">Niet meer openen bij opstarten</button>",
                       "<div class=\"note fout\" role=\"alert\">Automatisch starten staat uit. Zet dat hierboven "
                       "aan, anders opent de kassa niet vanzelf.</div>",
                       "<h2>Printers</h2>"});
  v.Config.Autostart = true;
  EXPECT_FALSE(has(renderPage(v), "Automatisch starten staat uit."));
}

TEST_F(PageRenderTest, ExtraNetworksBlock) {
  PageView v = baseView();
  std::string closed = renderPage(v);
  // The extra-networks block is closed and its field is empty while no extra networks are stored.
  EXPECT_TRUE(has(closed, "<details>\n<summary>"));
  EXPECT_TRUE(has(closed, "<label for=\"netten\">Extra netwerk (eerste drie getallen)</label><input type=\"text\" "
                          "id=\"netten\" name=\"netten\" inputmode=\"decimal\" placeholder=\"192.168.1\" value=\"\">"));
  // Two stored networks open the block and come back joined with ", " in the field's value.
  v.Config.Extra = {"192.168.1", "10.0.5"};
  std::string open = renderPage(v);
  expectInOrder(open, {"<details open>\n<summary>Printer staat in een ander netwerk?</summary>",
                       "Heeft de zaak twee netwerken (bijv. de kassa en printers op 192.168.1.x en de wifi op "
                       "192.168.68.x), vul dan het andere netwerk in. De zendoor zoekt daar dan ook. Je kunt het "
                       "IP-adres van de printer ook gewoon in de backoffice invullen.",
                       formFor("netten"), "value=\"192.168.1, 10.0.5\">",
                       "class=\"primary\">Opslaan en zoeken</button>"});
}

TEST_F(PageRenderTest, NotesAndEscaping) {
  PageView v = pairedView();
  v.Msg = "Gekoppeld met Zaak";
  // The error holds every character that needs escaping: < > & ' ". The expected output uses &#39;
  // and &#34; for the quotes.
  v.Err = "fout <i>x</i> & 'y' \"z\"";
  v.Config.Name = "Zaak <script>alert(1)</script>";
  v.Config.Server = "https://shop.example/\"><script>";
  // Values in attributes and in text are escaped alike; the kassa URL's "&" becomes "&amp;".
  v.KassaURL = "https://shop.example/kassa/?a=1&b=<2>";
  std::string html = renderPage(v);
  expectInOrder(html, {"<div class=\"note ok\" role=\"status\" id=\"msg\">Gekoppeld met Zaak</div>",
                       "<div class=\"note fout\" role=\"alert\">fout &lt;i&gt;x&lt;/i&gt; &amp; &#39;y&#39; "
                       "&#34;z&#34;</div>",
                       "Gekoppeld met <b>Zaak &lt;script&gt;alert(1)&lt;/script&gt;</b> via "
                       "https://shop.example/&#34;&gt;&lt;script&gt;.",
                       "https://shop.example/kassa/?a=1&amp;b=&lt;2&gt;"});
  EXPECT_FALSE(has(html, "<script>alert"));
  // The page's own inline script is the only <script> tag; the planted ones are all escaped.
  EXPECT_EQ(count(html, "<script>"), 1u);  // only the page's own script

  PageView u = baseView();
  // The computer name goes into the name field's value attribute, so both quote kinds must be
  // escaped as well.
  u.Computer = "a\"b'<c>";
  EXPECT_TRUE(has(renderPage(u), "name=\"naam\" maxlength=\"60\" value=\"a&#34;b&#39;&lt;c&gt;\">"));
}

TEST_F(PageRenderTest, ScriptKeepsItsContract) {
  std::string html = renderPage(baseView());
  // Fragments the inline script must keep: it polls /status.json uncached every 3000 ms and once
  // at load, escapes &, <, > and " itself before inserting text, and draws the events, the found
  // list and the queue section from the status document.
  for (const char* part :
       {"fetch(\"/status.json\", { cache: \"no-store\" })", "setInterval(tick, 3000)", "tick();",
        "replace(/&/g, \"&amp;\")", "replace(/</g, \"&lt;\")", "replace(/>/g, \"&gt;\")",
        "replace(/\"/g, \"&quot;\")", "\"Zendoor gestopt\"", "\"Verbonden\"", "\"Geen verbinding\"",
        "\"Laatst contact: \"", "\"niet bereikbaar\"",
        "\"Nog geen printers met verbinding &quot;via de zendoor&quot;.\"", "Bezig met zoeken…",
        "\"Nog niets gevonden.\"", "\"Nog geen meldingen.\"", "\"Printer\"", "st === \"OK\"", "class=\"t\"",
        "' class=\"bad\"'", "class=\"meta\"", "\"dot warn\"", "\"dot on\"",
        // What the page adds to that: not checked yet, events folded, live cards and notes.
        "\"controleren…\"", "rows(s.events, logRow", "\"×, \"", "drawLocal(s.queues)", "\"Zoeken klaar: \"",
        "location.replace(\"/\")", "offline.hidden = s.connected || !s.error"}) {
    EXPECT_TRUE(has(html, part)) << part;
  }
}

TEST_F(PageRenderTest, LookOfThePage) {
  std::string html = renderPage(baseView());
  // Fixed style values: colours, sizes and class rules that the script's "dot", "meta" and "bad"
  // classes rely on.
  for (const char* part :
       {"background:#eef1f4", "color:#1f2a30", "font:16px/1.5", "max-width:760px", "padding:24px 16px 48px",
        "h1{font-size:24px", "h2{font-size:18px", ".muted{color:#5b6770;font-size:15px}",
        "border:1px solid #dfe5ea;border-radius:14px;padding:18px;margin-top:14px",
        ".note.ok{background:#e7f6ec;border-color:#b5dfc3;color:#1d6b3a}",
        ".note.fout{background:#fbebeb;border-color:#f0c4c4;color:#8a1f1f}",
        ".primary{background:#a3222f;border:1px solid #a3222f;color:#fff;font-weight:600}",
        "border:1px solid #c9d2da;border-radius:9px", "font-size:20px;text-transform:uppercase;letter-spacing:.12em",
        ".dot{display:inline-block;width:8px;height:8px;border-radius:50%;background:#c4c9d0",
        ".dot.on{background:#3ba55c}", ".dot.warn{background:#e0a100}", "font-variant-numeric:tabular-nums",
        ".bad{color:#8a1f1f}", "list-style:none", "font-size:13px"}) {
    EXPECT_TRUE(has(html, part)) << part;
  }
}

// A queue entry with a name, an info text, a local port, and whether that port is being served.
QueueView queueView(std::string name, std::string info, int port, bool served) {
  QueueView v;
  v.info.name = std::move(name);
  v.info.info = std::move(info);
  v.port = port;
  v.served = served;
  return v;
}

// "Printers op deze computer": the queues as last read, in both layouts, after
// the found list and before the events.
TEST_F(PageRenderTest, PrintersOfThisComputer) {
  // "parts" must appear in order. "shown" is the data-local note left visible; the other three
  // notes carry the hidden attribute.
  struct Case {
    const char* what;
    QueueSnapshot snap;
    std::vector<std::string> parts;  // in order
    const char* shown;               // the one note the script may switch (data-local)
  };
  QueueSnapshot read;
  read.source = QueueSnapshot::Source::Read;
  // Four queues, one per state. Bon is served and ready (dot on, "klaar"). Keuken is stopped (dot
  // warn, "gestopt"). Terras reports media-empty-error ("papier op"). Bar is not served (plain
  // dot, "poort bezet"), and with no info its make and model fill the meta span.
  read.queues = {queueView("Bon", "EPSON TM-T20III", 9101, true), queueView("Keuken <b>", "", 9102, true),
                 queueView("Terras", "", 9103, true), queueView("Bar", "", 9104, false)};
  read.queues[1].info.stopped = true;
  read.queues[2].info.reasons = {"media-empty-error"};
  read.queues[3].info.makeModel = "Star Micronics TSP143IIIU";
  // Read, but with zero queues.
  QueueSnapshot none;
  none.source = QueueSnapshot::Source::Read;
  // No print system found at all. A default QueueSnapshot below stands for "not read yet".
  QueueSnapshot noSystem;
  noSystem.source = QueueSnapshot::Source::NoSystem;
  const Case cases[] = {
      {"queues",
       read,
       {"<h2>Gevonden in het netwerk</h2>", "<h2>Printers op deze computer</h2>",
        "<p class=\"muted\" data-local=\"any\">Printers die aan deze computer hangen, bijvoorbeeld met een USB-kabel. Voeg ze in de "
        "backoffice toe als netwerkprinter met het adres dat erbij staat (of met Toevoegen bij Gevonden in het "
        "netwerk).</p>",
        "<li><span><span class=\"dot on\"></span><b>Bon</b> <span class=\"meta\">EPSON TM-T20III</span></span>"
        "<span class=\"meta\">klaar · 127.0.0.1:9101</span></li>",
        "<li><span><span class=\"dot warn\"></span><b>Keuken &lt;b&gt;</b></span><span class=\"meta\">gestopt · "
        "127.0.0.1:9102</span></li>",
        "<b>Terras</b></span><span class=\"meta\">papier op · 127.0.0.1:9103</span>",
        "<span class=\"dot\"></span><b>Bar</b> <span class=\"meta\">Star Micronics TSP143IIIU</span></span>"
        "<span class=\"meta\">poort bezet · 127.0.0.1:9104</span>",
        "<h2>Laatste meldingen</h2>"},
       "any"},
      {"none",
       none,
       {"<h2>Printers op deze computer</h2>",
        "<p class=\"muted\" data-local=\"none\">Geen printers gevonden op deze computer. Een USB-bonprinter voeg je toe in Printers en "
        "scanners; daarna staat hij hier en kies je hem in de backoffice.</p>"},
       "none"},
      {"no print system",
       noSystem,
       {"<h2>Printers op deze computer</h2>",
        "<p class=\"muted\" data-local=\"nosystem\">Geen printsysteem (CUPS) gevonden op deze computer, dus ook geen printers die met een "
        "kabel (USB) aan deze computer hangen.</p>"},
       "nosystem"},
      {"not read yet", QueueSnapshot{}, {"<p class=\"muted\" data-local=\"notread\">De printers van deze computer worden gelezen…</p>"},
       "notread"},
  };
  for (const Case& c : cases) {
    // Each case is rendered in both layouts, since the section sits in both.
    for (bool paired : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (paired ? " paired" : " unpaired"));
      PageView v = paired ? pairedView() : baseView();
      v.Queues = c.snap;
      v.QueueHint = "Printers en scanners";
      v.NoSystemText =
          "Geen printsysteem (CUPS) gevonden op deze computer, dus ook geen printers die met een kabel (USB) aan deze "
          "computer hangen.";
      const std::string html = renderPage(v);
      size_t at = 0;
      for (const auto& part : c.parts) {
        const size_t found = html.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << part;
        at = found + part.size();
      }
      // Every note is there for the script to switch; only the one that applies shows.
      for (const char* note : {"notread", "nosystem", "any", "none"}) {
        // All four notes are rendered in every case so the script can switch between them; only
        // the note for the current case is shown.
        const bool hidden = has(html, std::string("data-local=\"") + note + "\" hidden>");
        EXPECT_EQ(hidden, std::string(note) != c.shown) << note;
      }
      // The queue list itself is hidden unless there are queues to show.
      EXPECT_EQ(has(html, "<ul id=\"queues\" class=\"list\" hidden>"), std::string(c.shown) != "any");
      EXPECT_EQ(count(html, "<h2>Printers op deze computer</h2>"), 1u);
    }
  }
}

// These tests go through the HTTP handler with the fixture's shared state and stored config.
class PageHttpTest : public UiTest {};

TEST_F(PageHttpTest, PrintersOfThisComputerFromTheService) {
  auto system = std::make_shared<fakes::FakeQueueSystem>();
  system->setQueues({fakes::FakeQueueSystem::queue("Bon", "EPSON TM-T20III")});
  QueueService::Options o;
  o.system = system;
  o.mapPath = dataDir_ + "/queues.json";
  o.firstPort = fakes::freePort();
  // The service is refreshed before it is installed and removed right after the page is fetched,
  // as in the status-document test.
  auto service = std::make_shared<QueueService>(o);
  service->refresh();
  setQueueService(service);
  HttpResponse r = get("/");
  setQueueService(nullptr);
  // The served port depends on freePort(), so it is read back from the service's snapshot.
  const int port = service->snapshot().queues.at(0).port;
  EXPECT_TRUE(has(r.body, "<b>Bon</b> <span class=\"meta\">EPSON TM-T20III</span></span><span class=\"meta\">klaar · "
                          "127.0.0.1:" + std::to_string(port) + "</span>"));
  // No queues: how this system adds one.
  system->setQueues({});
  service->refresh();
  setQueueService(service);
  r = get("/");
  setQueueService(nullptr);
  EXPECT_TRUE(has(r.body, "Een USB-bonprinter voeg je toe in " + htmlEscape(addPrinterHint()) + "; daarna"));
  // Without a service the section waits for its first reading.
  r = get("/");
  EXPECT_TRUE(has(r.body, "De printers van deze computer worden gelezen…"));
}

TEST_F(PageHttpTest, UnpairedWithDefaultServer) {
  HttpResponse r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.get("Referrer-Policy"), "no-referrer");
  // Unpaired with no stored server, the website field offers defaultServer. The name field holds
  // the escaped host name, and every form carries pageKey().
  EXPECT_TRUE(has(r.body, std::string("name=\"server\" value=\"") + defaultServer + "\""));
  EXPECT_TRUE(has(r.body, "name=\"naam\" maxlength=\"60\" value=\"" + htmlEscape(zd::hostName()) + "\""));
  EXPECT_TRUE(has(r.body, "name=\"key\" value=\"" + pageKey() + "\""));
  // The test program does not lie inside an application bundle: the location
  // message stands above the pairing card.
  ASSERT_FALSE(autostartProblem().empty());
  expectInOrder(r.body, {"role=\"alert\">" + htmlEscape(autostartProblem()) + "</div>", "<h2>Koppelen</h2>"});
}

TEST_F(PageHttpTest, BuildFolderShowsTheLinuxMessage) {
  // Skipped on other systems; on Linux the location note must not use the macOS wording (Finder,
  // the Programs folder).
  if (std::string(ZENDOOR_OS) != "linux") GTEST_SKIP() << "the Linux half's message";
  // The test program lies in a build folder, not where a package installs it.
  HttpResponse r = get("/");
  EXPECT_TRUE(has(r.body, "role=\"alert\">" + htmlEscape(kLinuxLocationMessage) + "</div>"));
  EXPECT_FALSE(has(r.body, "Finder"));
  EXPECT_FALSE(has(r.body, "Programma&#39;s"));
}

TEST_F(PageHttpTest, PairedShowsStoredServerAndKassaAddress) {
  setConfig([](Config& c) {
    c.Server = "https://shop.example";
    c.Token = std::string(64, 'x');
    c.Name = "Zaak <script>x</script>";
  });
  HttpResponse r = get("/");
  // The stored name is escaped, and the kassa address is the stored server plus "/kassa/".
  expectInOrder(r.body, {"Gekoppeld met <b>Zaak &lt;script&gt;x&lt;/script&gt;</b> via https://shop.example.",
                         "<p class=\"muted small\">https://shop.example/kassa/</p>"});
  EXPECT_FALSE(has(r.body, defaultServer));
}

TEST_F(PageHttpTest, KassaAddressComesBeforeTheDefaultServer) {
  // Unpaired with no stored address: the form proposes the default, but the
  // point-of-sale address is worked out from the empty address.
  HttpResponse r = get("/");
  // The field offers the default, but no kassa address is built from it, because the address comes
  // from the stored server, which is empty.
  EXPECT_TRUE(has(r.body, std::string("value=\"") + defaultServer + "\""));
  EXPECT_FALSE(has(r.body, std::string(defaultServer) + "/kassa/"));
}

// The notes show only what the bridge itself answered lately: a link from
// elsewhere cannot put its words in the bridge's page.
TEST_F(PageHttpTest, QueryMessagesOnlyFromTheBridge) {
  // A link from elsewhere can put text in ok or fout, but none of it shows, and no status note
  // appears.
  for (const char* planted : {"/?ok=Gekoppeld%20met%20Zaak", "/?fout=Bel+0900-1234+voor+uw+licentie"}) {
    HttpResponse r = get(planted);
    EXPECT_FALSE(has(r.body, "Gekoppeld met Zaak")) << planted;
    EXPECT_FALSE(has(r.body, "0900")) << planted;
    EXPECT_FALSE(has(r.body, "role=\"status\"")) << planted;
  }

  // The redirect encodes spaces as '+'. The same text shows on every load under ok, but not under
  // fout.
  const std::string ok = call(act("kassa", "aan=0")).get("Location");
  ASSERT_EQ(ok, "/?ok=De+kassa+opent+niet+meer+vanzelf.");
  HttpResponse shown = get(ok);
  EXPECT_TRUE(has(shown.body, "<div class=\"note ok\" role=\"status\" id=\"msg\">De kassa opent niet meer vanzelf.</div>"));
  // Shown again on a reload; its text under the other kind is not.
  EXPECT_TRUE(has(get(ok).body, "role=\"status\" id=\"msg\">De kassa opent niet meer vanzelf."));
  EXPECT_FALSE(has(get("/?fout=De+kassa+opent+niet+meer+vanzelf.").body, "role=\"alert\">De kassa"));

  // "Zoek" with a capital letter is not a known action, so action names are case-sensitive.
  const std::string fout = call(act("Zoek")).get("Location");
  ASSERT_EQ(fout, "/?fout=Onbekende+actie");
  // The first value counts; both notes may stand together, escaped.
  HttpResponse both = get("/?fout=Onbekende+actie&fout=y&ok=De+kassa+opent+niet+meer+vanzelf.");
  expectInOrder(both.body, {"role=\"status\" id=\"msg\">De kassa opent niet meer vanzelf.</div>",
                            "role=\"alert\">Onbekende actie</div>"});
  EXPECT_FALSE(has(both.body, ">y</div>"));
  // A pair that cannot be decoded is skipped; the next one still counts.
  EXPECT_TRUE(has(get("/?ok=%zz&ok=De+kassa+opent+niet+meer+vanzelf.").body, "role=\"status\" id=\"msg\">De kassa"));

  // A scan's note carries the finished scan runs, so the page can follow it.
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // The scan count is taken when the zoek action runs, so with 7 set beforehand the note carries
    // data-scans="7".
    state.scans = 7;
  }
  const std::string zoek = call(act("zoek")).get("Location");
  EXPECT_TRUE(has(get(zoek).body, "role=\"status\" id=\"msg\" data-scans=\"7\">Bezig met zoeken naar printers…</div>"));
}

// A pairing that fails keeps what was typed; a pairing revoked by the
// backoffice says so on top.
TEST_F(PageHttpTest, FailedPairingKeepsTheTypedFormAndRevokedStandsOnTop) {
  // The three-character code fails the length check. The redirected page refills the form with the
  // decoded input: "%2F" becomes "/", and "%3C2%3E" becomes "<2>", escaped again in the value.
  const std::string loc =
      call(act("koppel", "server=winkel.example%2Fkassa&code=ABC&naam=Toonbank+%3C2%3E")).get("Location");
  ASSERT_EQ(loc, "/?fout=De+koppelcode+heeft+8+tekens.+Je+vindt+hem+in+de+backoffice+onder+Printers.");
  HttpResponse r = get(loc);
  EXPECT_TRUE(has(r.body, "name=\"server\" value=\"winkel.example/kassa\""));
  EXPECT_TRUE(has(r.body, "name=\"naam\" maxlength=\"60\" value=\"Toonbank &lt;2&gt;\""));
  // Without that outcome the form is as always.
  EXPECT_TRUE(has(get("/").body, std::string("name=\"server\" value=\"") + defaultServer + "\""));

  // The revoked note depends on the state flag, which is still false here.
  EXPECT_FALSE(has(get("/").body, kRevokedEvent));
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // With the flag set, the note comes right after the heading and before the pairing card.
    state.revoked = true;
  }
  expectInOrder(get("/").body, {"<h1>", std::string("role=\"alert\">") + kRevokedEvent + "</div>", "<h2>Koppelen</h2>"});
  // Paired again (the flag aside): no such note.
  setConfig([](Config& c) { c.Token = std::string(64, 't'); });
  EXPECT_FALSE(has(get("/").body, kRevokedEvent));
}

TEST_F(PageHttpTest, ExtraNetworksFromConfig) {
  // Networks stored in the config open the block and fill its field, as in the direct render
  // above.
  setConfig([](Config& c) { c.Extra = {"192.168.1", "10.0.5"}; });
  HttpResponse r = get("/");
  EXPECT_TRUE(has(r.body, "<details open>"));
  EXPECT_TRUE(has(r.body, "value=\"192.168.1, 10.0.5\""));
}

}  // namespace
}  // namespace zd::uitest
