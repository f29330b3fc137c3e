// The X12 interchange header read whole: an ISA segment is taken only when its element
// separator (its fourth character) stands at each of the sixteen places the fixed layout
// gives it, so that an id one column too long never shifts the ids read at their columns.
// And a document's later interchanges: each is found at the start of a segment (after
// the segment terminator of the interchange before it, any whitespace skipped: blanks,
// tabs, line ends, vertical tabs and page breaks), or wherever an "ISA" with a separator
// after it follows a control or non-ASCII byte (a line end, a byte-order mark, a DOS
// end-of-file mark; whitespace allowed between), even inside what the declared terminator
// makes one segment; each is read the same way, so that a document is judged by every
// interchange it holds, not by its first.
//
// Callers: the classification (client/zv_message.cc). No state; any thread.
#ifndef ZV_CLIENT_ZV_ISA_H
#define ZV_CLIENT_ZV_ISA_H

#include <cstddef>
#include <string>

// The ISA segment through ISA16 (the segment terminator follows it) and its two ids
// (counted from 0).
constexpr int ZV_ISA_SEGMENT_LENGTH = 105;
constexpr int ZV_ISA06_OFFSET = 35;  // sender
constexpr int ZV_ISA08_OFFSET = 54;  // receiver
constexpr int ZV_ISA_ID_LENGTH = 15;

// The places of the element separator in an ISA segment, counted from 0.
constexpr size_t ZV_ISA_SEPARATORS[16] = {3, 6, 17, 20, 31, 34, 50, 53,
                                          69, 76, 81, 83, 89, 99, 101, 103};

// One ISA segment as read.
struct zv_isa {
  char element = 0;                         // the element separator
  char sender[ZV_ISA_ID_LENGTH + 1] = "";    // ISA06 as it stands, blanks included
  char receiver[ZV_ISA_ID_LENGTH + 1] = "";  // ISA08
};

// Reads the ISA segment at `text` (`len` characters there). True when it begins "ISA",
// its element separator stands at every fixed place and is neither its component
// separator (ISA16) nor, when `terminated`, its segment terminator (the character after
// ISA16, when the text goes on; a receipt request has a separator of its own choosing
// there); else false with *why saying
// what is wrong. The ids are taken at their columns either way, as far as the text goes
// (for a line that names them).
bool zv_read_isa(const char *text, size_t len, zv_isa *isa, std::string *why,
                 bool terminated = true);

// What the later interchanges of a document (`len` characters, whose first ISA segment
// reads as `first`) say: the first one that is malformed or names another sender or
// receiver than the first, numbered from 2 with its offset and what it holds; or none
// (`number` 0).
struct zv_later_interchange {
  int number = 0;
  size_t offset = 0;
  bool malformed = false;
  std::string why;  // for a malformed one
  zv_isa isa;
};
zv_later_interchange zv_odd_later_interchange(const char *doc, size_t len, const zv_isa &first);

#endif
