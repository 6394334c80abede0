// The service's own page, made for a kiosk: the reader's status, the one
// document that awaits an answer (with good and bad buttons when clients
// answer), and an answered one only for a few seconds; nothing is kept
// across a reload, and a restart of the service clears it. Everything is
// inline: no script, font or style from anywhere else; they run only with
// the response's nonce.
#pragma once

#include <cstdint>
#include <string>

namespace orvane_serve {

// `nonce`: the Content-Security-Policy nonce of this response (base64);
// `keepSeconds`: how long an answered document stays on screen.
std::string PageHtml(const std::string& nonce, std::uint32_t keepSeconds);

// A fresh nonce: 16 random bytes, base64.
std::string NewNonce();

}  // namespace orvane_serve
