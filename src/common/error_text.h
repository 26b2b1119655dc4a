#pragma once

#include "common/text.h"

namespace kovran {

// The system's words for an errno value. Safe on any thread, unlike strerror, whose buffer
// one thread may overwrite while another reads it.
Text errorText(int error);

}  // namespace kovran
