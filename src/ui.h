// The control server's handler: the host guard, the page, the status document
// and the form actions; requests under "/lokaal/" go to the local print API.
#pragma once

#include <string>

#include "support/http_server.h"

namespace zd {

// Makes pageKey and parses the page template; throws when the template is broken.
void initUI();
const std::string& pageKey();
HttpHandler uiHandler();
bool hostOK(const HttpRequest& r);
std::string urlEnc(const std::string& s);
// The status document, without its final line feed.
std::string statusDocument();

// Ends the process 0.5 s later with "Gestopt via het scherm" (started by "stop").
void stopApp();

}  // namespace zd
