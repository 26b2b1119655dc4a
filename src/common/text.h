#pragma once

#include <string>

namespace kovran {

// A text is a byte string, one byte per character, compared byte for byte.
using Text = std::string;

}  // namespace kovran
