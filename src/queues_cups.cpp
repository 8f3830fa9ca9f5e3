// The print system through libcups. Every call opens its own connection to the
// server CUPS_SERVER names (else the client's default: the local socket or
// localhost), bounded by a deadline: the connect has its timeout, and every
// wait for the server asks a callback that gives up once the deadline passed.
// No password is ever asked for (the bridge runs without a terminal). libcups
// keeps its settings per thread; nothing here is shared between calls.
#include <cups/cups.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "queues.h"
#include "support/sys.h"

namespace zd {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the server looks at its deadline, in seconds.
constexpr double kWaitStep = 0.05;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::chrono::milliseconds kListBudget{5000};
constexpr std::chrono::milliseconds kCancelBudget{2000};

const char* const kAttributes[] = {"printer-name",  "printer-info",          "printer-make-and-model",
                                   "printer-state", "printer-state-reasons", "printer-is-accepting-jobs"};

struct Deadline {
  Clock::time_point at;
};

int keepWaiting(http_t*, void* data) { return Clock::now() < static_cast<Deadline*>(data)->at ? 1 : 0; }

const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct HttpCloser {
  void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
  void operator()(ipp_t* i) const { ippDelete(i); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

std::string serverName() {
  const char* s = cupsServer();
  return s ? s : "";
}

// A connection to the server whose every wait ends at deadline.
Http connectServer(Deadline& deadline, std::string& err) {
  cupsSetPasswordCB2(noPassword, nullptr);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now()).count();
  if (left <= 0) {
    err = "geen tijd meer";
    return nullptr;
  }
  const std::string server = serverName();
  errno = 0;
  Http http(httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                         static_cast<int>(left), nullptr));
  if (!http) {
    err = "printsysteem niet bereikbaar op " + server + (errno ? std::string(": ") + errorText(errno) : "");
    return nullptr;
  }
  httpSetTimeout(http.get(), kWaitStep, keepWaiting, &deadline);
  return http;
}

bool failed(ipp_status_t s) { return s > IPP_STATUS_OK_CONFLICTING; }

std::string lastError() {
  const char* m = cupsLastErrorString();
  std::string text = m && *m ? m : ippErrorString(cupsLastError());
  return text;
}

std::string text(ipp_attribute_t* a) {
  const char* s = a ? ippGetString(a, 0, nullptr) : nullptr;
  return s ? s : "";
}

void addRequested(ipp_t* request) {
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_CONST_TAG(IPP_TAG_KEYWORD), "requested-attributes",
                static_cast<int>(sizeof kAttributes / sizeof kAttributes[0]), nullptr, kAttributes);
}

// Reads one printer's attributes from attr on, up to the group's end; returns
// where the next group starts.
ipp_attribute_t* readPrinter(ipp_t* response, ipp_attribute_t* attr, QueueInfo& q) {
  for (; attr && ippGetGroupTag(attr) == IPP_TAG_PRINTER; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (!name) continue;
    const std::string n = name;
    if (n == "printer-name") {
      q.name = text(attr);
    } else if (n == "printer-info") {
      q.info = text(attr);
    } else if (n == "printer-make-and-model") {
      q.makeModel = text(attr);
    } else if (n == "printer-state") {
      q.stopped = ippGetInteger(attr, 0) == IPP_PSTATE_STOPPED;
    } else if (n == "printer-is-accepting-jobs") {
      q.accepting = ippGetBoolean(attr, 0) != 0;
    } else if (n == "printer-state-reasons") {
      for (int i = 0; i < ippGetCount(attr); ++i) {
        const char* r = ippGetString(attr, i, nullptr);
        if (r) q.reasons.emplace_back(r);
      }
    }
  }
  return attr;
}

std::string printerUri(const std::string& name) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   name.c_str());
  return uri;
}

class CupsQueueSystem : public QueueSystem {
 public:
  Error list(std::vector<QueueInfo>& out) override {
    Deadline deadline{Clock::now() + kListBudget};
    std::string err;
    Http http = connectServer(deadline, err);
    if (!http) return Error::plain(err);
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    addRequested(request);
    Ipp response(cupsDoRequest(http.get(), request, "/"));  // frees request
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
      out.clear();  // a system without queues
      return {};
    }
    if (!response || failed(status)) return Error::plain("printsysteem: " + lastError());
    std::vector<QueueInfo> queues;
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    while (attr) {
      if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
        attr = ippNextAttribute(response.get());
        continue;
      }
      QueueInfo q;
      attr = readPrinter(response.get(), attr, q);
      if (!q.name.empty()) queues.push_back(std::move(q));
    }
    out = std::move(queues);
    return {};
  }

  Error check(const std::string& name, std::chrono::milliseconds budget, QueueInfo& out) override {
    Deadline deadline{Clock::now() + budget};
    std::string err;
    Http http = connectServer(deadline, err);
    if (!http) return Error::plain(err);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(name).c_str());
    addRequested(request);
    Ipp response(cupsDoRequest(http.get(), request, "/"));
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return Error::plain("printer " + name + " bestaat niet meer");
    if (!response || failed(status)) return Error::plain("printsysteem: " + lastError());
    QueueInfo q;
    ipp_attribute_t* attr = ippFirstAttribute(response.get());
    while (attr && ippGetGroupTag(attr) != IPP_TAG_PRINTER) attr = ippNextAttribute(response.get());
    readPrinter(response.get(), attr, q);
    if (q.name.empty()) q.name = name;
    out = std::move(q);
    return {};
  }

  Error submit(const std::string& name, const std::string& title, std::string_view data) override {
    Deadline deadline{Clock::now() + kQueueSubmitBudget};
    std::string err;
    Http http = connectServer(deadline, err);
    if (!http) return Error::plain(err);
    const int id = cupsCreateJob(http.get(), name.c_str(), title.c_str(), 0, nullptr);
    if (id <= 0) return Error::plain(lastError());
    Error result;
    if (cupsStartDocument(http.get(), name.c_str(), id, title.c_str(), CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
      result = Error::plain(lastError());
    } else {
      for (std::size_t off = 0; off < data.size() && !result; off += kWriteChunk) {
        const std::size_t n = std::min(kWriteChunk, data.size() - off);
        if (cupsWriteRequestData(http.get(), data.data() + off, n) != HTTP_STATUS_CONTINUE)
          result = Error::plain("versturen naar het printsysteem mislukt");
      }
      // Finishing also reads the system's answer to the whole request.
      const ipp_status_t done = cupsFinishDocument(http.get(), name.c_str());
      if (!result && failed(done)) result = Error::plain(lastError());
    }
    if (result) {
      // A job that was made but got no document must not wait in the queue.
      Deadline cancelBy{Clock::now() + kCancelBudget};
      std::string ignored;
      if (Http again = connectServer(cancelBy, ignored)) cupsCancelJob2(again.get(), name.c_str(), id, 0);
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<QueueSystem> cupsQueueSystem() { return std::make_shared<CupsQueueSystem>(); }

// The text of both CUPS systems, macOS and Linux.
std::string noPrintSystemText() {
  return "Geen printsysteem (CUPS) gevonden op deze computer, dus ook geen printers die met een kabel (USB) aan deze "
         "computer hangen.";
}

}  // namespace zd
