// The printers of this computer through Windows' print spooler: the local
// printers (EnumPrinters, level 2), their state from the status the driver
// reports, and a job as one RAW document (StartDocPrinter, WritePrinter).
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <vector>

#include "queues.h"
#include "support/win32.h"

namespace zd {

namespace {

constexpr std::size_t kWriteChunk = 65536;

QueueInfo fromInfo(const PRINTER_INFO_2W& p) {
  QueueInfo q;
  q.name = p.pPrinterName ? win::utf8(p.pPrinterName) : "";
  q.info = p.pComment ? win::utf8(p.pComment) : "";
  q.makeModel = p.pDriverName ? win::utf8(p.pDriverName) : "";
  // Paused, or set to work offline: the spooler holds the job and prints it
  // later, as CUPS does for a stopped queue, so a retried receipt would print twice.
  q.stopped = (p.Status & PRINTER_STATUS_PAUSED) != 0 || (p.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0;
  q.accepting = (p.Status & PRINTER_STATUS_PENDING_DELETION) == 0;
  // Only what the driver reports; many report nothing about paper.
  if (p.Status & PRINTER_STATUS_PAPER_OUT) q.reasons.push_back("media-empty");
  if (p.Status & PRINTER_STATUS_PAPER_PROBLEM) q.reasons.push_back("media-needed");
  if (p.Status & PRINTER_STATUS_OFFLINE) q.reasons.push_back("offline-report");
  if (p.Status & PRINTER_STATUS_ERROR) q.reasons.push_back("other-error");
  return q;
}

Error lastError(const std::string& what) { return Error::plain(what + ": " + win::errorText(GetLastError())); }

struct PrinterHandle {
  HANDLE h = nullptr;
  ~PrinterHandle() {
    if (h) ClosePrinter(h);
  }
};

class SpoolerQueueSystem : public QueueSystem {
 public:
  Error list(std::vector<QueueInfo>& out) override {
    const DWORD flags = PRINTER_ENUM_LOCAL;
    DWORD needed = 0, count = 0;
    EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    std::vector<BYTE> buf(needed ? needed : 1);
    for (int tries = 0; tries < 3; ++tries) {
      if (EnumPrintersW(flags, nullptr, 2, buf.data(), static_cast<DWORD>(buf.size()), &needed, &count)) break;
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("printsysteem");
      buf.resize(needed);
      count = 0;
    }
    std::vector<QueueInfo> queues;
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
      QueueInfo q = fromInfo(info[i]);
      if (!q.name.empty()) queues.push_back(std::move(q));
    }
    out = std::move(queues);
    return {};
  }

  Error check(const std::string& name, std::chrono::milliseconds, QueueInfo& out) override {
    // The spooler is a local service that answers at once; there is no call
    // to bound.
    PrinterHandle p;
    std::wstring wname = win::wide(name);
    if (!OpenPrinterW(wname.data(), &p.h, nullptr)) {
      p.h = nullptr;
      return Error::plain("printer " + name + " bestaat niet meer");
    }
    DWORD needed = 0;
    GetPrinterW(p.h, 2, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed ? needed : 1);
    if (!GetPrinterW(p.h, 2, buf.data(), static_cast<DWORD>(buf.size()), &needed)) return lastError("printsysteem");
    QueueInfo q = fromInfo(*reinterpret_cast<const PRINTER_INFO_2W*>(buf.data()));
    if (q.name.empty()) q.name = name;
    out = std::move(q);
    return {};
  }

  Error submit(const std::string& name, const std::string& title, std::string_view data) override {
    PrinterHandle p;
    std::wstring wname = win::wide(name);
    if (!OpenPrinterW(wname.data(), &p.h, nullptr)) {
      p.h = nullptr;
      return lastError("printer " + name);
    }
    std::wstring docName = win::wide(title);
    wchar_t raw[] = L"RAW";
    DOC_INFO_1W doc{};
    doc.pDocName = docName.data();
    doc.pOutputFile = nullptr;
    doc.pDatatype = raw;  // the bytes go to the printer as they are
    if (StartDocPrinterW(p.h, 1, reinterpret_cast<LPBYTE>(&doc)) == 0) return lastError("printopdracht");
    Error result;
    if (!StartPagePrinter(p.h)) result = lastError("printopdracht");
    for (std::size_t off = 0; off < data.size() && !result; off += kWriteChunk) {
      const DWORD n = static_cast<DWORD>(std::min(kWriteChunk, data.size() - off));
      DWORD written = 0;
      if (!WritePrinter(p.h, const_cast<char*>(data.data() + off), n, &written) || written != n)
        result = Error::plain("versturen naar het printsysteem mislukt");
    }
    if (result) {
      // A job that got only part of its document must not print.
      AbortPrinter(p.h);
      return result;
    }
    if (!EndPagePrinter(p.h)) result = lastError("printopdracht");
    if (!EndDocPrinter(p.h) && !result) result = lastError("printopdracht");
    return result;
  }
};

}  // namespace

std::shared_ptr<QueueSystem> spoolerQueueSystem() { return std::make_shared<SpoolerQueueSystem>(); }

}  // namespace zd
