// Windows half of the queues unit: the spooler's printers, added in Settings.
#include "queues.h"

namespace zd {

std::shared_ptr<QueueSystem> systemQueues() { return spoolerQueueSystem(); }

std::string addPrinterHint() { return "Instellingen → Bluetooth en apparaten → Printers en scanners"; }

// The spooler is a Windows service that a shop (or a cleaning tool) can stop.
std::string noPrintSystemText() {
  return "De printerwachtrij van Windows (de service Afdrukwachtrij) reageert niet, dus de printers die met een "
         "kabel (USB) aan deze computer hangen, zijn hier niet te zien.";
}

}  // namespace zd
