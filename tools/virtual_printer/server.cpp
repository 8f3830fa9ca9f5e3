#include "server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "layout.h"
#include "render_html.h"
#include "render_png.h"
#include "render_text.h"
#include "support/http_server.h"
#include "support/net.h"
#include "support/sys.h"
#include "support/text.h"

namespace zd::vp {

namespace fs = std::filesystem;

namespace {

constexpr int kPollMs = 100;  // how often blocked loops look at the stop flag
// A connection's newest receipt waits this long for more bytes before it is
// written: a drawer pulse right after its cut is noted on it.
constexpr auto kHoldQuiet = std::chrono::milliseconds(1000);

bool writeFile(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Reads one BER element at s[pos]: its tag, and the span of its content.
bool readTlv(const std::string& s, size_t& pos, uint8_t& tag, size_t& start, size_t& len) {
  if (pos + 2 > s.size()) return false;
  tag = static_cast<uint8_t>(s[pos]);
  size_t l = static_cast<uint8_t>(s[pos + 1]);
  size_t p = pos + 2;
  if (l >= 0x80) {
    const size_t k = l - 0x80;
    if (k < 1 || k > 2 || p + k > s.size()) return false;
    l = 0;
    for (size_t i = 0; i < k; ++i) l = l * 256 + static_cast<uint8_t>(s[p + i]);
    p += k;
  }
  if (l > s.size() - p) return false;
  start = p;
  len = l;
  pos = p + l;
  return true;
}

std::string tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

}  // namespace

int paperStatusByte(Paper p) {
  switch (p) {
    case Paper::Ok: return 0x12;
    case Paper::Near: return 0x1E;
    case Paper::Out: return 0x72;
    case Paper::Silent: return -1;
  }
  return -1;
}

bool parsePaper(const std::string& s, Paper& p) {
  if (s == "ok") p = Paper::Ok;
  else if (s == "near") p = Paper::Near;
  else if (s == "out") p = Paper::Out;
  else if (s == "silent") p = Paper::Silent;
  else return false;
  return true;
}

std::string snmpAnswer(const std::string& req, const std::string& descr) {
  static const std::string kSysDescr("\x2B\x06\x01\x02\x01\x01\x01\x00", 8);
  size_t pos = 0, start = 0, len = 0;
  uint8_t tag = 0;
  if (!readTlv(req, pos, tag, start, len) || tag != 0x30) return "";
  const std::string msg = req.substr(start, len);
  pos = 0;
  if (!readTlv(msg, pos, tag, start, len) || tag != 0x02) return "";
  const std::string version = msg.substr(start, len);
  if (!readTlv(msg, pos, tag, start, len) || tag != 0x04) return "";
  const std::string community = msg.substr(start, len);
  if (community != "public") return "";  // the agent's one read community
  if (!readTlv(msg, pos, tag, start, len) || tag != 0xA0) return "";
  const std::string pdu = msg.substr(start, len);
  pos = 0;
  if (!readTlv(pdu, pos, tag, start, len) || tag != 0x02) return "";
  const std::string reqId = pdu.substr(start, len);
  for (int i = 0; i < 2; ++i) {
    if (!readTlv(pdu, pos, tag, start, len) || tag != 0x02) return "";
  }
  if (!readTlv(pdu, pos, tag, start, len) || tag != 0x30) return "";
  const std::string binds = pdu.substr(start, len);
  pos = 0;
  if (!readTlv(binds, pos, tag, start, len) || tag != 0x30 || pos != binds.size()) return "";
  const std::string bind = binds.substr(start, len);
  pos = 0;
  if (!readTlv(bind, pos, tag, start, len) || tag != 0x06) return "";
  if (bind.compare(start, len, kSysDescr) != 0) return "";

  const std::string varbind = tlv(0x30, tlv(0x06, kSysDescr) + tlv(0x04, descr));
  const std::string body = tlv(0x02, reqId) + tlv(0x02, std::string(1, '\0')) +
                           tlv(0x02, std::string(1, '\0')) + tlv(0x30, varbind);
  return tlv(0x30, tlv(0x02, version) + tlv(0x04, community) + tlv(0xA2, body));
}

// ---- ReceiptWriter ----

ReceiptWriter::ReceiptWriter(std::string dir, int width, bool quiet, std::ostream& out)
    : dir_(std::move(dir)), width_(width), quiet_(quiet), out_(out) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 12 && name.rfind("receipt-", 0) == 0) {
      const int n = std::atoi(name.c_str() + 8);
      next_ = std::max(next_, n);
    }
  }
}

Error ReceiptWriter::write(const Receipt& r, std::string* path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const int n = next_ + 1;
  char name[32];
  std::snprintf(name, sizeof name, "receipt-%04d", n);
  const fs::path base = fs::path(dir_) / name;
  const std::string box = renderText(r, width_);
  const fs::path txt = fs::path(base).replace_extension(".txt");
  const fs::path html = fs::path(base).replace_extension(".html");
  const fs::path png = fs::path(base).replace_extension(".png");
  if (!writeFile(txt, box) ||
      !writeFile(html, renderHtml(r, width_, std::string("Bon ") + std::to_string(n)))) {
    return Error::plain("bon niet op te slaan in " + dir_);
  }
  next_ = n;
  ++written_;
  std::string pngBytes;
  Error e = renderPng(r, width_, pngBytes);
  std::string shown = png.string();
  if (!e && !writeFile(png, pngBytes)) e = Error::plain("bon niet op te slaan: " + png.string());
  if (e) shown = html.string();
  if (!quiet_) out_ << box;
  out_ << "Bon " << n << " opgeslagen: " << shown;
  if (e) out_ << " (geen afbeelding: " << e.text() << ")";
  out_ << std::endl;
  if (path) *path = shown;
  return {};
}

void ReceiptWriter::refuse(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ << "Bon niet afgedrukt: " << why << std::endl;
  ++refused_;
}

int ReceiptWriter::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

int ReceiptWriter::refused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// ---- VirtualPrinter ----

struct VirtualPrinter::Web {
  std::unique_ptr<HttpServer> server;
};

VirtualPrinter::VirtualPrinter(Options opts, ReceiptWriter& writer)
    : opts_(std::move(opts)), writer_(writer), paper_(static_cast<int>(opts_.paper)) {
  if (opts_.connections < 1) opts_.connections = 1;
}

VirtualPrinter::~VirtualPrinter() { stop(); }

void VirtualPrinter::setPaper(Paper p) { paper_.store(static_cast<int>(p)); }

Error VirtualPrinter::start() {
  std::string err;
  listenFd_ = listenTcp(opts_.listen, &err);
  if (listenFd_ < 0) return Error::plain("luisteren op " + opts_.listen + " mislukt: " + err);
  port_ = localPort(listenFd_);
  if (!opts_.snmp.empty()) {
    snmpFd_ = zd::bindUdp(opts_.snmp, &err);
    if (snmpFd_ < 0) {
      stop();
      return Error::plain("SNMP op " + opts_.snmp + " mislukt: " + err);
    }
    snmpPort_ = localPort(snmpFd_);
  }
  if (!opts_.web.empty()) {
    const int fd = listenTcp(opts_.web, &err);
    if (fd < 0) {
      stop();
      return Error::plain("webpagina op " + opts_.web + " mislukt: " + err);
    }
    webPort_ = localPort(fd);
    const std::string model = opts_.model;
    const std::string serverText =
        opts_.server.empty() ? std::string("Kovra-VirtualPrinter/") + ZENDOOR_VERSION : opts_.server;
    auto handler = [model, serverText](std::shared_ptr<const HttpRequest>, HttpReply reply) {
      const std::string safe = htmlEscape(model);
      HttpResponse r;
      r.set("Server", serverText);
      r.set("Content-Type", "text/html; charset=utf-8");
      r.body = "<!DOCTYPE html>\n<html><head><title>" + safe + "</title></head>\n<body><h1>" +
               safe + "</h1><p>Virtuele bonprinter</p></body></html>\n";
      reply(std::move(r));
    };
    web_ = std::make_unique<Web>();
    web_->server = std::make_unique<HttpServer>(fd, handler, HttpServer::Options{});
    webThread_ = std::thread([this] { web_->server->run(); });
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  if (snmpFd_ >= 0) snmpThread_ = std::thread([this] { snmpLoop(); });
  return {};
}

void VirtualPrinter::stop() {
  stopping_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (snmpThread_.joinable()) snmpThread_.join();
  if (web_ && web_->server) web_->server->stop();
  if (webThread_.joinable()) webThread_.join();
  web_.reset();
  std::vector<Conn> rest;
  {
    std::lock_guard<std::mutex> lock(connMu_);
    rest.swap(connThreads_);
  }
  for (Conn& c : rest) {
    if (c.thread.joinable()) c.thread.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (snmpFd_ >= 0) ::close(snmpFd_);
  listenFd_ = snmpFd_ = -1;
}

void VirtualPrinter::acceptLoop() {
  while (!stopping_.load()) {
    if (active_.load() >= opts_.connections) {
      // Busy like a real printer: further clients wait in the backlog.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{listenFd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollMs);
    if (rc <= 0) continue;
    const int fd = zd::acceptSocket(listenFd_);
    if (fd < 0) continue;
    if (opts_.connections == 1) {
      active_.fetch_add(1);
      serve(fd);
      active_.fetch_sub(1);
      continue;
    }
    active_.fetch_add(1);
    std::lock_guard<std::mutex> lock(connMu_);
    // Joins the threads of connections that have ended, so a long run keeps none.
    for (auto it = connThreads_.begin(); it != connThreads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connThreads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    connThreads_.push_back(Conn{std::thread([this, fd, done] {
                                  serve(fd);
                                  active_.fetch_sub(1);
                                  done->store(true);
                                }),
                                done});
  }
}

void VirtualPrinter::serve(int fd) {
  Decoder d;
  char buf[4096];
  auto deliver = [&](const Receipt& r) {
    // Without paper a printer prints nothing; the job is only announced.
    if (static_cast<Paper>(paper_.load()) == Paper::Out) {
      writer_.refuse("papier op");
    } else {
      writer_.write(r);
    }
  };
  // The newest cut receipt is written when another one follows, when the
  // connection ends or after a quiet spell, so that a drawer pulse after the
  // connection's last cut can still be noted on it.
  std::optional<Receipt> held;
  auto lastBytes = std::chrono::steady_clock::now();
  auto take = [&](std::vector<Receipt> receipts) {
    for (Receipt& r : receipts) {
      if (held) deliver(*held);
      held = std::move(r);
    }
  };
  while (!stopping_.load()) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollMs);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      if (held && std::chrono::steady_clock::now() - lastBytes >= kHoldQuiet) {
        deliver(*held);
        held.reset();
      }
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    lastBytes = std::chrono::steady_clock::now();
    for (int query : d.feed(std::string_view(buf, static_cast<size_t>(n)))) {
      const Paper paper = static_cast<Paper>(paper_.load());
      int answer = -1;
      if (paper != Paper::Silent) {
        // Paper sensor for n = 4; printer, offline and error status say "all well".
        answer = query == 4 ? paperStatusByte(paper) : query == 1 ? 0x16 : 0x12;
      }
      if (answer >= 0) {
        const char b = static_cast<char>(answer);
        (void)zd::sendNoSignal(fd, &b, 1);
      }
    }
    take(d.takeDone());
  }
  d.finish();
  take(d.takeDone());
  if (held) {
    d.moveTrailingPulses(*held);
    deliver(*held);
  }
  Receipt rest = d.takePending();
  if (!rest.items.empty()) deliver(rest);
  ::close(fd);
}

void VirtualPrinter::snmpLoop() {
  char buf[1500];
  while (!stopping_.load()) {
    pollfd p{snmpFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(snmpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const std::string answer = snmpAnswer(std::string(buf, static_cast<size_t>(n)), opts_.model);
    if (answer.empty()) continue;
    (void)::sendto(snmpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLen);
  }
}

}  // namespace zd::vp
