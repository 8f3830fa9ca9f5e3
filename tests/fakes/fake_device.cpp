#include "fakes/fake_device.h"

#include <cerrno>
#include <thread>

#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {

PageReply PageReply::titled(std::string server, std::string title) {
  PageReply r;
  r.server = std::move(server);
  r.body = "<!DOCTYPE html>\n<html><head>";
  if (!title.empty()) r.body += "<title>" + title + "</title>";
  r.body += "</head><body><p>Device</p></body></html>\n";
  return r;
}

PageReply PageReply::redirect(std::string server, std::string location) {
  PageReply r;
  r.status = 302;
  r.reason = "Found";
  r.server = std::move(server);
  r.headers.push_back("Location: " + location);
  return r;
}

PageReply PageReply::slowDrip(std::string server, std::string body, std::chrono::milliseconds every) {
  PageReply r;
  r.kind = Kind::SlowDrip;
  r.server = std::move(server);
  r.body = std::move(body);
  r.dripEvery = every;
  return r;
}

PageReply PageReply::endless(std::string server, std::string bodyStart) {
  PageReply r;
  r.kind = Kind::Endless;
  r.server = std::move(server);
  r.body = std::move(bodyStart);
  return r;
}

PageReply PageReply::garbage(std::string bytes) {
  PageReply r;
  r.kind = Kind::Raw;
  r.raw = std::move(bytes);
  return r;
}

PageReply PageReply::silent() {
  PageReply r;
  r.kind = Kind::Silent;
  return r;
}

std::string PageReply::head() const {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!server.empty()) h += "Server: " + server + "\r\n";
  for (const auto& line : headers) h += line + "\r\n";
  h += "Content-Type: text/html\r\n";
  // Only a page of known size has a length; the others end when the connection does.
  if (kind == Kind::Page) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

FakeDevicePage::FakeDevicePage(PageReply reply, std::string host, int port) : reply_(std::move(reply)) {
  listener_ = std::make_unique<TcpListener>([this](int fd) { serve(fd); }, std::move(host), port);
}

FakeDevicePage::~FakeDevicePage() { listener_->stop(); }

void FakeDevicePage::setReply(PageReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
}

std::string FakeDevicePage::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

bool FakeDevicePage::sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    if (listener_->stopping()) return false;
    if (zd::pollSocket(fd, POLLOUT, 50) <= 0) continue;
    ssize_t n = zd::sendNoSignal(fd, data.data() + off, data.size() - off, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
    sent_ += n;
  }
  return true;
}

void FakeDevicePage::serve(int fd) {
  const int now = ++open_;
  for (int seen = maxOpen_.load(); now > seen && !maxOpen_.compare_exchange_weak(seen, now);) {
  }
  struct Leave {
    std::atomic<int>& open;
    ~Leave() { --open; }
  } leave{open_};
  // The request head, or whatever arrived before the client went quiet.
  std::string req;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 &&
         std::chrono::steady_clock::now() < until && !listener_->stopping()) {
    if (zd::pollSocket(fd, POLLIN, 50) <= 0) continue;
    ssize_t n = zd::recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  PageReply r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = req;
    r = reply_;
  }
  requests_++;

  switch (r.kind) {
    case PageReply::Kind::Page:
      sendAll(fd, r.head() + r.body);
      return;
    case PageReply::Kind::Raw:
      sendAll(fd, r.raw);
      return;
    case PageReply::Kind::Silent:
      // Hold the connection open until the client closes it or the fake stops.
      while (!listener_->stopping()) {
        if (zd::pollSocket(fd, POLLIN, 50) <= 0) continue;
        if (zd::recvSome(fd, buf, sizeof buf) <= 0) return;
      }
      return;
    case PageReply::Kind::Endless: {
      if (!sendAll(fd, r.head() + r.body)) return;
      const std::string filler(16384, 'x');
      while (sendAll(fd, filler)) {
      }
      return;
    }
    case PageReply::Kind::SlowDrip: {
      std::string drip = r.body;
      if (r.dripHead)
        drip = r.head() + drip;
      else if (!sendAll(fd, r.head()))
        return;
      for (size_t i = 0; !listener_->stopping(); i++) {
        std::this_thread::sleep_for(r.dripEvery);
        if (!sendAll(fd, std::string(1, i < drip.size() ? drip[i] : ' '))) return;
      }
      return;
    }
  }
}

FakeDevice::FakeDevice(std::string host, int printerPort, std::optional<int> snmpPort,
                       std::optional<int> webPort)
    : host_(std::move(host)) {
  printer_ = std::make_unique<TcpListener>([](int) {}, host_, printerPort);
  if (snmpPort) snmp_ = std::make_unique<FakeSnmpAgent>(host_, *snmpPort);
  if (webPort) web_ = std::make_unique<FakeDevicePage>(PageReply::silent(), host_, *webPort);
}

std::string FakeDevice::target() const { return host_ + ":" + std::to_string(printer_->port()); }

}  // namespace zd::fakes
