// Windows half of the queues unit: the spooler's printers, added in Settings.
#include "queues.h"

namespace zd {

std::shared_ptr<QueueSystem> systemQueues() { return spoolerQueueSystem(); }

std::string addPrinterHint() { return "Instellingen → Bluetooth en apparaten → Printers en scanners"; }

}  // namespace zd
