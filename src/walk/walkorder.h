// Where the walk stands in its visiting order, so that walkers on different
// sub-trees can tell which of their errors a walk in one thread would have
// met first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace quindle::walk {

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

// The first error a walk knows of, with the names of its place split out
// once, so that each walker can place its directories against it one name
// at a time instead of comparing whole keys from the start. Never changed
// once made: walkers share it without a lock. Not copyable: names point
// into at.key.
struct ErrorMark {
  ErrorMark(uint64_t generation, bool stopped, Position place)
      : generation(generation), stopped(stopped), at(std::move(place)) {
    for (size_t pos = 0; pos < at.key.size();) {
      const size_t end = std::min(at.key.find('\0', pos + 1), at.key.size());
      names.emplace_back(at.key.data() + pos + 1, end - pos - 1);
      pos = end;
    }
  }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;

  const uint64_t generation;  // changes whenever the first error does
  const bool stopped;         // the walk is over for every walker, wherever it stands
  const Position at;
  std::vector<std::string_view> names;  // of at.key, from the start down
};

// Where a directory stands against an ErrorMark, worked out from where its
// parent stands and its own name: the cost of a step down does not grow
// with the depth.
struct Place {
  enum Rel : uint8_t {
    kBefore,  // every entry below comes before the error
    kOnPath,  // the error is here or below
    kAfter,   // every entry below comes after the error
  };
  Rel rel = kBefore;
  size_t matched = 0;  // kOnPath: the names of the mark matched so far

  // The start of the walk: the path to every error.
  static Place Start() { return {kOnPath, 0}; }

  Place Child(const ErrorMark& mark, std::string_view name) const {
    if (rel != kOnPath) return *this;
    // Below the error's own directory: an error on the way back up comes
    // after everything there, an error of the directory itself before.
    if (matched == mark.names.size()) return {mark.at.after ? kBefore : kAfter, 0};
    const int c = name.compare(mark.names[matched]);
    if (c == 0) return {kOnPath, matched + 1};
    return {c < 0 ? kBefore : kAfter, 0};
  }
};

}  // namespace quindle::walk
