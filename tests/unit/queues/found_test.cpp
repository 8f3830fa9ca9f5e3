// What a queue is called, what its state means and the found record the
// backoffice gets for it: tables.
#include <gtest/gtest.h>

#include "queues_test_util.h"

namespace zd {
namespace {

using fakes::FakeQueueSystem;

QueueInfo described(std::string name, std::string info, std::string makeModel) {
  QueueInfo q = FakeQueueSystem::queue(std::move(name), std::move(info));
  q.makeModel = std::move(makeModel);
  return q;
}

TEST(QueueFound, DescriptionBrandAndModel) {
  struct Case {
    QueueInfo q;
    const char* description;
    const char* brand;
    const char* model;
  };
  const Case cases[] = {
      {described("Bon", "EPSON TM-T20III", "Local Raw Printer"), "EPSON TM-T20III", "epson", "TM-T20III"},
      {described("Bon", "", "EPSON TM-T88V Receipt"), "EPSON TM-T88V Receipt", "epson", "TM-T88V"},
      {described("Bon", "  ", "Star Micronics TSP143IIIU"), "Star Micronics TSP143IIIU", "star", "TSP143IIIU"},
      {described("Bon", "Kassa\tbon", "Local Raw Printer"), "Kassa bon", "", "Kassa bon"},
      {described("Bon", "Epson bonprinter", ""), "Epson bonprinter", "epson", "Epson bonprinter"},
      {described("TM-T20II_USB", "", "Local Raw Printer"), "", "epson", "TM-T20II"},
      {described("Keuken", "", "Generic Text-Only Printer"), "", "", "Keuken"},
      {described("Keuken", "", "HP LaserJet M110we, driverless, cups-filters 1.28.17"), "", "", "Keuken"},
      {described("Keuken", "", "HP LaserJet - IPP Everywhere"), "", "", "Keuken"},
      {described("Keuken", "", "Unknown"), "", "", "Keuken"},
      {described("Lang", std::string(70, 'x') + "\xC3\xA9", ""), nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.name + " / " + c.q.info + " / " + c.q.makeModel);
    const Found f = queueFound(c.q, 9101);
    EXPECT_EQ(f.IP, "127.0.0.1");
    EXPECT_EQ(f.Port, 9101);
    EXPECT_EQ(f.MAC, "");
    EXPECT_EQ(f.Brand, c.brand);
    if (c.description) {
      EXPECT_EQ(queueDescription(c.q), c.description);
    }
    if (c.model) {
      EXPECT_EQ(f.Model, c.model);
    }
  }
  // A long description is cut like an unnamed device's model, never inside a character.
  const Found longOne = queueFound(described("Lang", std::string(59, 'x') + "\xC3\xA9", ""), 9101);
  EXPECT_EQ(longOne.Model, std::string(59, 'x'));
}

TEST(QueueFound, StateAndItsAnswers) {
  struct Case {
    bool stopped, accepting;
    std::vector<std::string> reasons;
    QueueState state;
    const char* text;
  };
  const Case cases[] = {
      {false, true, {}, QueueState::Ready, "klaar"},
      {false, true, {"none"}, QueueState::Ready, "klaar"},
      {false, true, {"media-low-report", "toner-low"}, QueueState::Ready, "klaar"},
      {false, true, {"media-empty"}, QueueState::PaperOut, "papier op"},
      {false, true, {"media-empty-error"}, QueueState::PaperOut, "papier op"},
      {false, true, {"offline-report", "media-needed-warning"}, QueueState::PaperOut, "papier op"},
      {false, true, {"input-media-empty"}, QueueState::Ready, "klaar"},  // starts otherwise
      {true, true, {}, QueueState::Stopped, "gestopt"},
      {true, true, {"media-empty-error"}, QueueState::Stopped, "gestopt"},
      {false, false, {}, QueueState::Stopped, "gestopt"},
  };
  for (const Case& c : cases) {
    QueueInfo q = FakeQueueSystem::queue("Bon");
    q.stopped = c.stopped;
    q.accepting = c.accepting;
    q.reasons = c.reasons;
    EXPECT_EQ(queueState(q), c.state);
    EXPECT_STREQ(queueStateText(queueState(q)), c.text);
  }
  // DLE EOT 4 is the paper sensor the sender judges; 1 and 2 say off line and why.
  EXPECT_EQ(queueStatusByte(4, QueueState::Ready), 0x12);
  EXPECT_EQ(queueStatusByte(4, QueueState::PaperOut), 0x72);
  EXPECT_EQ(queueStatusByte(4, QueueState::Stopped), 0x72);
  EXPECT_EQ(queueStatusByte(1, QueueState::Ready), 0x12);
  EXPECT_EQ(queueStatusByte(1, QueueState::Stopped), 0x1A);
  EXPECT_EQ(queueStatusByte(2, QueueState::PaperOut), 0x32);
  EXPECT_EQ(queueStatusByte(3, QueueState::PaperOut), 0x12);
  for (QueueState st : {QueueState::Ready, QueueState::PaperOut, QueueState::Stopped})
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(queueStatusByte(n, st) & 0x93, 0x12);  // always a valid status byte
}

}  // namespace
}  // namespace zd
