#pragma once

#include "common/text.h"

namespace kovran {

// The text with every byte a terminal would act on written out as \xhh: the controls 0x00 to
// 0x1F and 0x7F, and the UTF-8 encoded C1 controls U+0080 to U+009F (C2 80 to C2 9F, where
// U+009B starts a control sequence as ESC [ does). Every other byte, UTF-8 letters included,
// stays as it is; the result holds no control, so a second pass leaves it unchanged.
Text printable(const Text& text);

// For bytes of unknown encoding (what a server said): every C0 control, DEL and every byte 0x80
// to 0x9F written out as \xhh, since an 8-bit terminal takes a lone 0x9B as ESC [.
Text printableBytes(const Text& text);

}  // namespace kovran
