// The control server's handler: the host guard, the page, the status document
// and the form actions; requests under "/lokaal/" go to the local print API.
#pragma once

#include <string>
#include <string_view>

#include "support/http_server.h"

namespace zd {

// Makes pageKey and parses the page template; throws when the template is broken.
void initUI();
const std::string& pageKey();
HttpHandler uiHandler();
// The handler's answers that the header lines alone decide (the Host guard, and
// the local print API's checks under "/lokaal/"), for the server's precheck.
HttpPrecheck uiPrecheck();
bool hostOK(const HttpRequest& r);
std::string urlEnc(const std::string& s);
// The bridge's icon (SVG), served as the page's favicon; built in from the
// package's icon file.
std::string_view pageIcon();
// The status document, without its final line feed.
std::string statusDocument();

// Ends the process 0.5 s later with "Gestopt via het scherm" (started by "stop").
void stopApp();

}  // namespace zd
