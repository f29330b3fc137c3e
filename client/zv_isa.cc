#include "client/zv_isa.h"

#include <cstring>

namespace {

// The id of `width` characters at `at`, cut where the text ends.
void take_id(const char *text, size_t len, size_t at, char *out) {
  size_t n = at < len ? len - at : 0;
  if (n > ZV_ISA_ID_LENGTH) n = ZV_ISA_ID_LENGTH;
  if (n > 0) memcpy(out, text + at, n);
  out[n] = '\0';
}

bool starts_isa(const char *text, size_t len) { return len >= 3 && memcmp(text, "ISA", 3) == 0; }

// What may stand between a segment terminator and the next segment: line ends and the
// blanks, tabs and page breaks that a writer puts there.
bool between_segments(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

bool zv_read_isa(const char *text, size_t len, zv_isa *isa, std::string *why, bool terminated) {
  *isa = zv_isa{};
  take_id(text, len, ZV_ISA06_OFFSET, isa->sender);
  take_id(text, len, ZV_ISA08_OFFSET, isa->receiver);
  if (!starts_isa(text, len)) {
    *why = "it does not begin with ISA";
    return false;
  }
  if (len < static_cast<size_t>(ZV_ISA_SEGMENT_LENGTH)) {
    *why = "it ends after " + std::to_string(len) + " of its " +
           std::to_string(ZV_ISA_SEGMENT_LENGTH) + " fixed characters";
    return false;
  }
  isa->element = text[ZV_ISA_SEPARATORS[0]];
  for (size_t at : ZV_ISA_SEPARATORS) {
    if (text[at] == isa->element) continue;
    *why = "its element separator '" + std::string(1, isa->element) + "' is not at column " +
           std::to_string(at) + " (an element one character too long or too short before it)";
    return false;
  }
  // A component separator or segment terminator that is the element separator would
  // make every later element and segment read as another.
  const size_t component = ZV_ISA_SEGMENT_LENGTH - 1;
  if (text[component] == isa->element) {
    *why = "its component separator (ISA16) is its element separator '" +
           std::string(1, isa->element) + "'";
    return false;
  }
  if (terminated && len > component + 1 && text[component + 1] == isa->element) {
    *why = "its segment terminator is its element separator '" + std::string(1, isa->element) +
           "'";
    return false;
  }
  return true;
}

zv_later_interchange zv_odd_later_interchange(const char *doc, size_t len, const zv_isa &first) {
  zv_later_interchange odd;
  zv_isa current = first;
  int number = 1;
  // The segment terminator of the interchange being walked: the character after its ISA16.
  size_t seg = 0;
  char terminator = len > static_cast<size_t>(ZV_ISA_SEGMENT_LENGTH) ? doc[ZV_ISA_SEGMENT_LENGTH]
                                                                      : '\0';
  size_t at = ZV_ISA_SEGMENT_LENGTH + 1;
  while (terminator != '\0' && at < len) {
    // A segment begins after the terminator; line ends, blanks and the like written after
    // it are no part of it.
    while (at < len && between_segments(doc[at])) ++at;
    if (at >= len) break;
    seg = at;
    if (starts_isa(doc + seg, len - seg)) {
      ++number;
      zv_isa next;
      std::string why;
      if (!zv_read_isa(doc + seg, len - seg, &next, &why)) {
        odd.number = number;
        odd.offset = seg;
        odd.malformed = true;
        odd.why = why;
        odd.isa = next;
        return odd;
      }
      if (memcmp(next.sender, current.sender, sizeof next.sender) != 0 ||
          memcmp(next.receiver, current.receiver, sizeof next.receiver) != 0) {
        odd.number = number;
        odd.offset = seg;
        odd.isa = next;
        return odd;
      }
      // Each interchange has its own delimiters.
      current = next;
      size_t end = seg + ZV_ISA_SEGMENT_LENGTH;
      terminator = end < len ? doc[end] : '\0';
      at = end + 1;
      continue;
    }
    const void *next_end = memchr(doc + seg, terminator, len - seg);
    if (next_end == nullptr) break;
    at = static_cast<size_t>(static_cast<const char *>(next_end) - doc) + 1;
  }
  return odd;
}
