// The decoder against the bridge's own rendered streams, unknown and
// truncated commands, and random bytes.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "decoder.h"
#include "escpos.h"
#include "items.h"
#include "layout.h"
#include "render_text.h"
#include "support/text.h"

namespace zd::vp {
namespace {

using Kind = Item::Kind;
using namespace std::string_literals;

struct RoundTrip {
  std::string text;
  long long copies;
  std::string brand;
  bool lade;
  size_t receipts;  // expected receipts, each copy ends in its own cut
  std::vector<std::pair<std::string, bool>> lines;  // per copy: text, large
};

// Every example of the receipt renderer's contract, read back by the printer.
TEST(VirtualPrinterDecoder, RoundTripsTheBridgeRendering) {
  const std::vector<RoundTrip> table = {
      {"##Tafel 4\n1x Café €3,50", 1, "epson", false, 1, {{"Tafel 4", true}, {"1x Café €3,50", false}}},
      {"##Tafel 4\n1x Café €3,50", 1, "star", false, 1, {{"Tafel 4", true}, {"1x Cafe EUR3,50", false}}},
      {"A", 2, "star", true, 2, {{"A", false}}},
      {"A", 0, "star", false, 1, {{"A", false}}},
      {"A", -3, "epson", false, 1, {{"A", false}}},
      {"A", 9, "epson", false, 5, {{"A", false}}},
      {"Crème brûlée", 1, "Epson", false, 1, {{"Creme brulee", false}}},
      {"Crème brûlée – 2×", 1, "epson", false, 1, {{"Crème brûlée - 2x", false}}},
      {"A\n", 1, "star", false, 1, {{"A", false}, {"", false}}},
      {"A\r\nB", 1, "star", false, 1, {{"A", false}, {"B", false}}},
      {"##", 1, "star", false, 1, {{"", true}}},
      {"###x", 1, "epson", false, 1, {{"#x", true}}},
      {" ##x", 1, "epson", false, 1, {{" ##x", false}}},
      {"a\tb", 1, "epson", false, 1, {{"a?b", false}}},
      {"a\tb", 1, "star", false, 1, {{"a?b", false}}},
      {"„Hallo“ ‰ Š", 1, "epson", false, 1, {{"„Hallo“ ‰ Š", false}}},
      {"Totaal\n\n##€ 12,00\nBedankt!", 1, "epson", true, 1,
       {{"Totaal", false}, {"", false}, {"€ 12,00", true}, {"Bedankt!", false}}},
  };
  for (const RoundTrip& t : table) {
    SCOPED_TRACE(t.text + " / " + t.brand);
    const std::vector<Receipt> rs = decodeAll(escpos(t.text, t.copies, t.brand, t.lade));
    ASSERT_EQ(rs.size(), t.receipts);
    for (size_t c = 0; c < rs.size(); ++c) {
      const Receipt& r = rs[c];
      EXPECT_TRUE(r.cut);
      const auto lines = itemsOf(r, Kind::Line);
      ASSERT_EQ(lines.size(), t.lines.size());
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]->text, t.lines[i].first);
        EXPECT_EQ(lines[i]->bold, t.lines[i].second);
        EXPECT_EQ(lines[i]->large(), t.lines[i].second);
        if (t.lines[i].second) {
          EXPECT_EQ(lines[i]->wide, 2);
          EXPECT_EQ(lines[i]->tall, 2);
        }
      }
      // Drawer pulse only in front of the first copy.
      const auto drawers = itemsOf(r, Kind::Drawer);
      ASSERT_EQ(drawers.size(), (t.lade && c == 0) ? 1u : 0u);
      if (!drawers.empty()) {
        EXPECT_EQ(drawers[0]->n, 2);
        EXPECT_EQ(drawers[0]->onMs, 50);
        EXPECT_EQ(drawers[0]->offMs, 500);
      }
      const auto tables = itemsOf(r, Kind::Table);
      ASSERT_EQ(tables.size(), t.brand == "epson" ? 1u : 0u);
      if (!tables.empty()) {
        EXPECT_EQ(tables[0]->n, 16);
      }
      EXPECT_FALSE(itemsOf(r, Kind::Init).empty());
      EXPECT_TRUE(itemsOf(r, Kind::Unknown).empty());
      // Tail: feed 4, then a partial cut as the last item.
      ASSERT_GE(r.items.size(), 2u);
      EXPECT_EQ(r.items.back().kind, Kind::Cut);
      EXPECT_EQ(r.items.back().n, 1);
      EXPECT_EQ(r.items[r.items.size() - 2].kind, Kind::Feed);
      EXPECT_EQ(r.items[r.items.size() - 2].n, 4);
    }
  }
}

TEST(VirtualPrinterDecoder, DrawerAloneIsOneUncutReceipt) {
  const auto rs = decodeAll(escpos("  \n ", 1, "star", true));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_FALSE(rs[0].cut);
  EXPECT_EQ(itemsOf(rs[0], Kind::Drawer).size(), 1u);
  EXPECT_TRUE(itemsOf(rs[0], Kind::Line).empty());
  EXPECT_TRUE(decodeAll(escpos("", 1, "star", false)).empty());
  // Initialisation alone is no receipt.
  EXPECT_TRUE(decodeAll("\x1b@\x1bt\x10").empty());
}

TEST(VirtualPrinterDecoder, ByteByByteEqualsWhole) {
  const std::string stream = escpos("##Tafel 4\n1x Café €3,50\n\x1b", 2, "epson", true);
  Decoder d;
  std::vector<Receipt> parts;
  for (char ch : stream) {
    EXPECT_TRUE(d.feed(std::string(1, ch)).empty());
    for (Receipt& r : d.takeDone()) parts.push_back(std::move(r));
  }
  d.finish();
  const auto whole = decodeAll(stream);
  ASSERT_EQ(parts.size(), whole.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(renderText(parts[i], 42), renderText(whole[i], 42));
  }
}

TEST(VirtualPrinterDecoder, StatusQueriesAtAnyPoint) {
  Decoder d;
  EXPECT_EQ(d.feed("\x10\x04\x04"), std::vector<int>{4});
  EXPECT_EQ(d.feed(std::string("AB\x10\x04\x01\x10", 6)), std::vector<int>{1});
  EXPECT_TRUE(d.feed("\x04").empty());
  EXPECT_EQ(d.feed("\x04" "C\n"), std::vector<int>{4});
  d.finish();
  const Receipt r = d.takePending();
  const auto lines = itemsOf(r, Kind::Line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->text, "ABC");  // the queries print nothing
}

TEST(VirtualPrinterDecoder, CommandsShownAsMarkers) {
  struct Case {
    std::string bytes;
    std::string marker;
    bool atEnd = false;  // a command cut off by the end of the stream
  };
  const std::vector<Case> table = {
      {std::string("\x1bx\x01", 3), "[ESC x 01]"},
      {"\x07", "[BEL]"},
      {"\x7f", "[DEL]"},
      // PDF417 is not drawn.
      {std::string("\x1d\x28\x6b\x03\x00\x30\x43\x03", 8), "[GS ( k, 3 bytes]"},
      {std::string("\x1d(k\x03\x00\x31\x58\x00", 8), "[GS ( k, 3 bytes]"},
      // Symbologies beyond the common nine, and wider than any paper.
      {std::string("\x1dkJ\x03" "ABC", 7), "[streepjescode ABC]"},
      {std::string("\x1dkK\x03" "A\x01Z", 7), "[streepjescode A?Z]"},
      {std::string("\x1dv0\x00\x00\x02\x01\x00", 8) + std::string(512, '\0'), "[afbeelding 4096x1]"},
      {std::string("\x1b*\x05\x00\x00", 5), "[ESC * 05 00 00]"},
      {std::string("\x1d(L\x02\x00\x30\x45", 7), "[GS ( L, 2 bytes]"},
      {std::string("\x1d" "8L\x02\x00\x00\x00\x30\x45", 9), "[GS 8 L, 2 bytes]"},
      {std::string("\x1bp\x00", 3), "[ESC p 00 ...]", true},
      {"\x1d", "[GS ...]", true},
      {std::string("\x1d(k\x05\x00\x31", 6), "[GS ( 6B 05 00 31 ...]", true},
      {std::string("\x1dk\x04" "AB", 5), "[GS k 04 41 42 ...]", true},
      {std::string("\x1c\x70\x01\x00", 4), "[FS p 01 00]"},
      {std::string("\x10\x14\x07\x01\x02", 5), "[DLE DC4 07 01 02]"},
      {std::string("\x1dVZ", 3), "[GS V 5A]"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(hexLower(c.bytes));
    const auto rs = decodeAll(c.atEnd ? "x\n" + c.bytes : c.bytes + "x\n");
    ASSERT_EQ(rs.size(), 1u);
    const auto unknown = itemsOf(rs[0], Kind::Unknown);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0]->text, c.marker);
  }
}

TEST(VirtualPrinterDecoder, ModesAndEvents) {
  const auto rs = decodeAll(
      "\x1b!\x38" "AB\n"s             // print mode: bold, double height and width
      "\x1b!\x00\x1b" "a\x01" "C\n"s  // centred
      "\x1d!\x10" "W\n\x1d!\x00"s     // double width only
      "\x10\x14\x01\x01\x03"s        // real-time pulse on pin 5, 300 ms
      "\x1b" "d\x02"
      "\x1bi"s);
  ASSERT_EQ(rs.size(), 1u);
  const auto lines = itemsOf(rs[0], Kind::Line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0]->bold);
  EXPECT_EQ(lines[0]->wide, 2);
  EXPECT_EQ(lines[0]->tall, 2);
  EXPECT_FALSE(lines[1]->bold);
  EXPECT_EQ(lines[1]->align, Align::Center);
  EXPECT_EQ(lines[2]->wide, 2);
  EXPECT_EQ(lines[2]->tall, 1);
  const auto drawer = itemsOf(rs[0], Kind::Drawer);
  ASSERT_EQ(drawer.size(), 1u);
  EXPECT_EQ(drawer[0]->n, 5);
  EXPECT_EQ(drawer[0]->onMs, 300);
  EXPECT_EQ(itemsOf(rs[0], Kind::Feed).at(0)->n, 2);
  EXPECT_EQ(rs[0].items.back().kind, Kind::Cut);
  EXPECT_EQ(rs[0].items.back().n, 0);
}

TEST(VirtualPrinterDecoder, TextTables) {
  // The default table is PC437, where 0xE9 is a capital theta.
  auto rs = decodeAll("\x1b@Caf\xe9\n");
  EXPECT_EQ(itemsOf(rs.at(0), Kind::Line).at(0)->text, "Caf\xCE\x98");
  // The five bytes Windows-1252 leaves unassigned.
  rs = decodeAll("\x1bt\x10\x81\x8d\x8f\x90\x9d\x80\n");
  EXPECT_EQ(itemsOf(rs.at(0), Kind::Line).at(0)->text,
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC");
  // Initialisation goes back to the default table.
  rs = decodeAll("\x1bt\x10\x1b@\xe9\n");
  EXPECT_EQ(itemsOf(rs.at(0), Kind::Line).at(0)->text, "\xCE\x98");
}

// A table unknown here (the Thai tables, the user-defined page 255, a number
// that is no table at all) reads as PC437, never as U+FFFD, and its line says
// once per table that the characters are a guess.
TEST(VirtualPrinterDecoder, UnknownTablesReadAsPC437WithAMarker) {
  struct Case {
    std::string bytes;
    std::string text;
    std::vector<std::string> markers;
  };
  const std::string theta = "\xCE\x98", cCedilla = "\xC3\x87", aUmlaut = "\xC3\xA4";
  const std::vector<Case> table = {
      {"\x1bt\x14\xe9\x80\x84\n", theta + cCedilla + aUmlaut, {"[tabel 20 onbekend: als PC437]"}},
      {"\x1bt\x1a\x80\n", cCedilla, {"[tabel 26 onbekend: als PC437]"}},
      {"\x1bt\xff" "A\x80\n", "A" + cCedilla, {"[tabel 255 onbekend: als PC437]"}},
      {"\x1bt\x63\x84\x1bt\x14\x84\x1bt\x63\x84\n", aUmlaut + aUmlaut + aUmlaut,
       {"[tabel 99 onbekend: als PC437]", "[tabel 20 onbekend: als PC437]", "[tabel 99 onbekend: als PC437]"}},
      // Plain ASCII in an unknown table needs no marker.
      {"\x1bt\x14" "abc\n", "abc", {}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(hexLower(c.bytes));
    const auto rs = decodeAll(c.bytes);
    ASSERT_EQ(rs.size(), 1u);
    const auto lines = itemsOf(rs[0], Kind::Line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->text, c.text);
    std::vector<std::string> markers;
    for (const Item& n : lines[0]->notes)
      if (n.kind == Kind::Unknown) markers.push_back(n.text);
    EXPECT_EQ(markers, c.markers);
    EXPECT_NE(renderText(rs[0], 42).find(c.text), std::string::npos);
  }
  EXPECT_FALSE(tableKnown(20));
  EXPECT_FALSE(tableKnown(255));
  EXPECT_EQ(tableName(20), "Thai 42");
  EXPECT_EQ(tableName(99), "");
  for (int b = 0x80; b < 0x100; ++b) EXPECT_EQ(tableRune(99, static_cast<uint8_t>(b)), tableRune(0, static_cast<uint8_t>(b)));
}

// A drawer pulse after the last cut of a stream belongs to the receipt that
// cut ended; it makes a receipt of its own only when nothing else printed.
TEST(VirtualPrinterDecoder, DrawerPulseAfterTheLastCutIsNotedOnTheLastReceipt) {
  const std::string escP = std::string("\x1bp\x00\x19\xfa", 5), dc4 = "\x10\x14\x01\x01\x03";
  const std::string bon = "\x1b@Bon 1\n\x1dV\x00"s;
  struct Case {
    std::string stream;
    size_t receipts;
    size_t pulsesOnLastCut;  // drawer notes on the last receipt's cut
    bool ownReceipt;         // the last receipt is the pulses alone
  };
  const std::vector<Case> table = {
      {bon + escP, 1, 1, false},
      {bon + dc4, 1, 1, false},
      {bon + escP + "\x1b@\n  \n" + dc4, 1, 2, false},        // blanks and modes print nothing
      {bon + bon + escP, 2, 1, false},                          // only the last receipt gets it
      {bon + escP + "Bon 2\n", 2, 0, false},                   // printed after the pulse: it goes with that
      {escP, 1, 0, true},                                       // nothing else printed
      {"\x1b@\n" + escP + "\x1b@", 1, 0, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(hexLower(c.stream));
    const auto rs = decodeAll(c.stream);
    ASSERT_EQ(rs.size(), c.receipts);
    const Receipt& last = rs.back();
    EXPECT_EQ(last.cut, !c.ownReceipt && c.pulsesOnLastCut > 0);
    if (c.ownReceipt) {
      EXPECT_EQ(itemsOf(last, Kind::Drawer).size(), 1u);
      continue;
    }
    if (c.pulsesOnLastCut == 0) continue;
    ASSERT_EQ(last.items.back().kind, Kind::Cut);
    size_t pulses = 0;
    for (const Item& n : last.items.back().notes) pulses += n.kind == Kind::Drawer;
    EXPECT_EQ(pulses, c.pulsesOnLastCut);
    // Shown on the cut's row of that receipt.
    EXPECT_EQ(cutRowNotes(last, "[lade open"), c.pulsesOnLastCut) << renderText(last, 42);
  }
  // The same through feed and takeDone in pieces, as the printer's server reads.
  Decoder d;
  d.feed(bon);
  std::vector<Receipt> done = d.takeDone();
  ASSERT_EQ(done.size(), 1u);
  d.feed(escP);
  d.finish();
  EXPECT_TRUE(d.takeDone().empty());
  EXPECT_TRUE(d.moveTrailingPulses(done.back()));
  EXPECT_TRUE(d.takePending().items.empty());
  EXPECT_EQ(done.back().items.back().notes.size(), 1u);
}

// Connections decode at the same time; the tables are built once, on first use.
TEST(VirtualPrinterDecoder, TablesFromManyThreadsAtOnce) {
  std::string stream;
  for (int t : {0, 2, 3, 4, 5, 13, 14, 17, 18, 19, 40, 45, 46}) {
    stream += "\x1bt"s + static_cast<char>(t);
    for (int b = 0x80; b < 0x100; ++b) stream += static_cast<char>(b);
    stream += '\n';
  }
  std::vector<std::vector<Receipt>> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, &stream] { g = decodeAll(stream); });
  for (auto& th : threads) th.join();
  const auto want = decodeAll(stream);
  for (const auto& g : got) {
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(renderText(g[0], 48), renderText(want.at(0), 48));
  }
}

// Every line a prefix yields is a prefix of the whole stream's line.
TEST(VirtualPrinterDecoder, EveryPrefixDecodesConsistently) {
  const std::string stream = escpos("##Tafel 4\n1x Café €3,50\nTotaal € 3,50", 2, "epson", true);
  std::vector<std::string> full;
  for (const Receipt& r : decodeAll(stream)) {
    for (const Item* it : itemsOf(r, Kind::Line)) full.push_back(it->text);
  }
  for (size_t n = 0; n <= stream.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<std::string> got;
    size_t cuts = 0;
    for (const Receipt& r : decodeAll(std::string_view(stream).substr(0, n))) {
      for (const Item* it : itemsOf(r, Kind::Line)) got.push_back(it->text);
      cuts += itemsOf(r, Kind::Cut).size();
    }
    ASSERT_LE(got.size(), full.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(startsWith(full[i], got[i])) << got[i];
    }
    EXPECT_LE(cuts, 2u);
  }
}

TEST(VirtualPrinterDecoder, RandomBytesNeverBreakIt) {
  std::mt19937 rng(20240917);
  const std::string commandBytes("\x1b\x1d\x1c\x10\x0a\x04\x00\x01\x10\x21\x40\x56\x28\x6b\x76\x30\x2a", 17);
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 400, '\0');
    for (char& ch : s) {
      ch = (rng() % 3 == 0) ? commandBytes[rng() % commandBytes.size()] : static_cast<char>(rng());
    }
    Decoder d;
    // Uneven chunks, like a network would deliver them.
    for (size_t pos = 0; pos < s.size();) {
      const size_t n = std::min<size_t>(s.size() - pos, 1 + rng() % 37);
      d.feed(std::string_view(s).substr(pos, n));
      pos += n;
    }
    d.finish();
    std::vector<Receipt> rs = d.takeDone();
    rs.push_back(d.takePending());
    for (const Receipt& r : rs) {
      for (const Item& it : r.items) {
        ASSERT_EQ(validUtf8(it.text), it.text);
      }
      // The box keeps its width whatever came in.
      for (const std::string& line : split(renderText(r, 32), '\n')) {
        if (line.empty()) continue;
        std::vector<char32_t> runes;
        for (size_t i = 0; i < line.size();) runes.push_back(nextRune(line, i));
        ASSERT_GE(runes.size(), 34u) << line;
        ASSERT_TRUE(runes[33] == U'|' || runes[33] == U'+') << line;
        if (runes[0] == U'+') {
          ASSERT_EQ(runes.size(), 34u) << line;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zd::vp
