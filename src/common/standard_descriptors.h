#pragma once

namespace kovran {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 the program was started without
// (read-only for 0, write-only for 1 and 2), so that no file or port opened later takes one of
// their numbers and gets what is written to standard output or error. Call it before anything
// else opens a descriptor.
void holdStandardDescriptors() noexcept;

}  // namespace kovran
