/*
 * Lets GoogleTest print a Key in failure messages as its kind and numeric code, found through the
 * key's own namespace.
 */
#pragma once

#include <ostream>

#include "console/key.h"

namespace kovran {

inline void PrintTo(const Key& key, std::ostream* out) {
  switch (key.kind) {
    case Key::Kind::Character:
      *out << "char(" << int(key.code) << ")";
      return;
    case Key::Kind::Extended:
      *out << "ext(" << int(key.code) << ")";
      return;
    case Key::Kind::Unrecognised:
      *out << "unrecognised";
      return;
  }
}

}  // namespace kovran
