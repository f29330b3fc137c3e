// The note of the records the replay passes over for good: "failover.passed" in the
// failover directory, beside the store's files, so that it goes wherever they go. A record
// delivered whose removal failed for damage is noted by its key, its length and a digest
// of its data, so that no start delivers it again; a record kept aside for damage by its
// key and its length, so that no start meets its damaged pages again.
//
// One line a record: "D <length> <SHA-256 of the data in hex> <key in hex>" for one
// delivered, "S <length> - <key in hex>" for one kept aside. The note is written whole
// under a fresh name and renamed into place, 0660 less the umask as the store's own
// files; it is read as a regular file of its own (never through a link, never waiting).
//
// Only failoverd writes it (one replays a store). No state; any thread may call these.
#ifndef ZV_FAILOVER_ZV_FONOTE_H
#define ZV_FAILOVER_ZV_FONOTE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The note's name in the failover directory.
constexpr char FO_NOTE_FILE[] = "failover.passed";

struct fo_note_entry {
  char kind = 'S';     // 'D' delivered, 'S' kept aside
  std::string key;     // the key's bytes as stored
  uint32_t size = 0;   // the data's length as the store gives it
  std::string digest;  // fo_note_digest of the data ('D'); empty otherwise
};

// The note's path in the failover directory `dir`.
std::string fo_note_path(const char *dir);

// The entries of the note in `dir` (none when there is no note): 0; -1 with errno set
// when it cannot be read whole (a link or no regular file at its name: EINVAL). Lines
// that are no entry are left out and counted in *skipped.
int fo_note_read(const char *dir, std::vector<fo_note_entry> *entries, int *skipped);

// Makes `entries` the note in `dir` (removes it when there are none). 0, or -1 with the
// failing call's errno in *perrno; the note is then as it was.
int fo_note_write(const char *dir, const std::vector<fo_note_entry> &entries, int *perrno);

// The SHA-256 of `size` bytes at `data`, in lower-case hex; empty when it cannot be made.
std::string fo_note_digest(const void *data, size_t size);

#endif
