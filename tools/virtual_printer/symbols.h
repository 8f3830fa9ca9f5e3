// Barcodes and QR codes of a receipt drawn as dots, the way the printer
// prints them: a barcode's bars each `module` dots wide per narrow bar and
// `height` dots tall (drawn by zint), a QR code's modules `module` dots
// square (drawn by libqrencode). The human-readable line under or over a
// barcode is left to the renderer. Kept apart from the decoder so that the
// fuzzed decoder needs neither library. Thread-safe.
#pragma once

#include <string>

#include "decoder.h"

namespace zd::vp {

// The dots of a Barcode or Qr item; empty when its content cannot be
// encoded in its symbology (e.g. letters in an EAN-13) or for other items.
// hri, when given, receives a barcode's human-readable line as printed (with
// the check digit an EAN or UPC code gets).
Bitmap symbolPicture(const Item& it, std::string* hri = nullptr);

}  // namespace zd::vp
