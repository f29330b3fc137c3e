#include "client/zv_isa.h"

#include <cctype>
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

// A byte that a reader shows as nothing or as a break: a control character (a line end,
// a DOS end-of-file mark) or one outside ASCII (a byte-order mark, a NEL). An "ISA" right
// after one is taken for a header, wherever it stands.
bool invisible(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F || u >= 0x80;
}

// Where a later interchange's header begins inside [from, to): an "ISA" after an
// invisible byte (blanks, tabs and line ends allowed between), with a character that can
// be its element separator (neither letter, digit nor whitespace) after it. A writer that
// ends some segments with a line end instead of the declared terminator, or joins two
// files one of which begins with a byte-order mark, would otherwise hide a whole
// interchange inside one segment. `len` bounds the text; the npos of std::string when
// there is none.
size_t hidden_isa(const char *doc, size_t from, size_t to, size_t len) {
  for (size_t i = from; i < to; ++i) {
    if (!invisible(doc[i])) continue;
    size_t j = i + 1;
    while (j < to && between_segments(doc[j])) ++j;
    if (j >= to || len - j < 4 || !starts_isa(doc + j, len - j)) {
      i = j - 1;
      continue;
    }
    unsigned char sep = static_cast<unsigned char>(doc[j + 3]);
    if (isalnum(sep) == 0 && !between_segments(static_cast<char>(sep))) return j;
    i = j;
  }
  return std::string::npos;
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
    size_t stop = next_end == nullptr
                      ? len
                      : static_cast<size_t>(static_cast<const char *>(next_end) - doc);
    // A header after an invisible byte before the terminator is judged too.
    size_t header = hidden_isa(doc, seg, stop, len);
    if (header != std::string::npos) {
      at = header;
      continue;
    }
    if (next_end == nullptr) break;
    at = stop + 1;
  }
  return odd;
}
