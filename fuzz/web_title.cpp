// libFuzzer target: title extraction from an arbitrary page body and the
// printable text made of it, as the device web page lookup does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string title = zd::titleOf(body);
  // The title is a piece of the body, taken unchanged.
  if (title.size() > body.size() || (!title.empty() && body.find(title) == std::string::npos)) std::abort();
  const std::string text = zd::trimSpace(zd::printable("srv " + title));
  if (zd::validUtf8(text) != text) std::abort();
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) std::abort();
  // What identification then makes of it.
  auto [brand, model] = zd::brandModel(text);
  if (!brand.empty() && brand != "epson" && brand != "star") std::abort();
  if (model.size() > text.size()) std::abort();
  return 0;
}
