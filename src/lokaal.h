// The local print API: lets the point-of-sale page print and open the cash
// drawer through the bridge while the internet is down. Two instances of one
// handler: the LAN listener (all interfaces, port 9181 by default) and the
// loopback instance inside the control server (which also demands hostOK).
#pragma once

#include <string>

#include "config.h"
#include "support/http_server.h"

namespace zd {

// Runs the LAN listener until the process ends; returns at once when it is
// switched off ("uit") or cannot be opened.
void serveLAN();
// Starts serveLAN on a thread of its own.
void startLAN();
HttpHandler lokaalHandler(bool lan);

std::string lokaalKey(const std::string& token);
std::string originOf(const std::string& address);
bool originOK(const std::string& origin, const Config& c);
bool hostIsIP(const HttpRequest& r);
// A JSON reply: "Content-Type: application/json", status, value + "\n".
void jsonOut(HttpResponse& w, int status, const Json& value);

}  // namespace zd
