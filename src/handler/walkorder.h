// Where the walk stands in its visiting order, so that walkers on different
// sub-trees can tell which of their errors a walk in one thread would have
// met first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::handler::walk {

// A place in the visiting order: the names from the start of the walk down
// to an entry, each preceded by a NUL byte. NUL sorts below every byte a
// name can hold, so comparing two keys byte by byte compares them name by
// name, and a directory sorts before everything below it. after marks an
// error met on the way back up from a directory: after everything below it,
// before its next sibling.
struct Position {
  std::string key;
  bool after = false;

  // The place of the entry name inside the directory at this place.
  Position Child(std::string_view name) const {
    Position at{key};
    at.key.append(1, '\0').append(name);
    return at;
  }
};

// Negative, zero or positive as a comes before, at or after b in visiting
// order (names in ascending byte order, depth first).
inline int comparePositions(const Position& a, const Position& b) {
  const size_t n = std::min(a.key.size(), b.key.size());
  if (int c = a.key.compare(0, n, b.key, 0, n); c != 0) return c;
  if (a.key.size() == b.key.size()) return static_cast<int>(a.after) - static_cast<int>(b.after);
  if (a.key.size() > b.key.size()) return -comparePositions(b, a);
  // a names an ancestor of b, or a shorter sibling name that b begins with.
  if (!a.after) return -1;
  return b.key[n] == '\0' ? 1 : -1;
}

// An error and where the walk met it.
struct Found {
  Position at;
  Error err;
};

}  // namespace quindle::handler::walk
