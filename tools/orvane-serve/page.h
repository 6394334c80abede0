// The service's own page: the reader's status and each document as it comes,
// with good and bad buttons when clients answer. Everything is inline: no
// script, font or style from anywhere else.
#pragma once

#include <string>

namespace orvane_serve {

const std::string& PageHtml();

}  // namespace orvane_serve
