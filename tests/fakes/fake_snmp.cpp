#include "fakes/fake_snmp.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/sock.h"
#include "support/sys.h"

namespace zd::fakes {
namespace {

const std::string kSysDescrOID("\x06\x08\x2B\x06\x01\x02\x01\x01\x01\x00", 10);

}  // namespace

FakeSnmpAgent::FakeSnmpAgent(std::string host, int port) : host_(std::move(host)) {
  fd_ = zd::openSocket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1) {
    zd::closeSocket(fd_);
    throw std::runtime_error("bad host " + host_);
  }
  if (zd::bindSocket(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    zd::closeSocket(fd_);
    throw std::runtime_error("bind udp " + host_ + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  sockaddr_storage bound{};
  zd::localAddress(fd_, bound);
  port_ = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  thread_ = std::thread([this] { loop(); });
}

FakeSnmpAgent::~FakeSnmpAgent() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  zd::closeSocket(fd_);
}

void FakeSnmpAgent::describe(std::string sysDescr) {
  std::lock_guard<std::mutex> lock(mu_);
  descr_ = std::move(sysDescr);
  mode_ = Mode::Describe;
}

void FakeSnmpAgent::replyRaw(std::string bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  raw_ = std::move(bytes);
  mode_ = Mode::Raw;
}

void FakeSnmpAgent::setMode(Mode m) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = m;
}

std::string FakeSnmpAgent::lastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

std::string FakeSnmpAgent::tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else if (n < 0x100) {
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  return out + content;
}

std::string FakeSnmpAgent::response(const std::string& request, const std::string& value) {
  // The request identifier element sits right after the PDU header in the
  // requests this bridge sends; anything else gets identifier 0.
  std::string id = tlv(0x02, std::string(1, '\0'));
  if (request.size() >= 21 && static_cast<unsigned char>(request[15]) == 0x02 && request[16] == 0x04)
    id = request.substr(15, 6);
  const std::string zero = tlv(0x02, std::string(1, '\0'));
  const std::string binds = tlv(0x30, tlv(0x30, kSysDescrOID + value));
  const std::string pdu = tlv(0xA2, id + zero + zero + binds);
  return tlv(0x30, zero + tlv(0x04, "public") + pdu);
}

std::string FakeSnmpAgent::replyFor(const std::string& request) {
  std::lock_guard<std::mutex> lock(mu_);
  last_ = request;
  switch (mode_) {
    case Mode::Describe:
      return response(request, tlv(0x04, descr_));
    case Mode::Null:
      return response(request, tlv(0x05, ""));
    case Mode::NoSuchObject:
      return response(request, tlv(0x80, ""));
    case Mode::Raw:
      return raw_;
    case Mode::Silent:
      break;
  }
  return "";
}

void FakeSnmpAgent::loop() {
  char buf[65536];
  while (!stopping_) {
    if (zd::pollSocket(fd_, POLLIN, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    ssize_t n = zd::receiveFrom(fd_, buf, sizeof buf, from, fromLen);
    if (n < 0) continue;
    requests_++;
    bool silent;
    {
      std::lock_guard<std::mutex> lock(mu_);
      silent = mode_ == Mode::Silent;
    }
    std::string reply = replyFor(std::string(buf, static_cast<size_t>(n)));
    if (silent) continue;
    zd::sendTo(fd_, reply.data(), reply.size(), reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace zd::fakes
