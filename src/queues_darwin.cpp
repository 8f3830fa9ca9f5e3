// macOS half of the queues unit: the print system is CUPS, and where a shop adds a USB printer.
#include "queues.h"

namespace zd {

std::shared_ptr<QueueSystem> systemQueues() { return cupsQueueSystem(); }

std::string addPrinterHint() { return "Systeeminstellingen → Printers en scanners"; }

}  // namespace zd
