#include "failover/zv_fonote.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "partners/zv_crypto.h"
#include "runtime/zv_handles.h"
#include "runtime/zv_process.h"
#include "runtime/zv_tempfile.h"

namespace {

// Far more than a store's damaged records: a note larger than this is no note of ours.
constexpr size_t kMaxNoteBytes = 1 << 20;

std::string hex_of(const std::string &bytes) {
  std::string hex(2 * bytes.size() + 1, '\0');
  hexify_string(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), hex.data());
  hex.pop_back();
  return hex;
}

// The bytes of lower-case or upper-case hex text; false when it is none.
bool bytes_of(const std::string &hex, std::string *out) {
  if (hex.empty() || hex.size() % 2 != 0 ||
      hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  std::string bytes(hex.size() / 2 + 1, '\0');
  dehexify_string(hex.data(), hex.size(), reinterpret_cast<unsigned char *>(bytes.data()));
  bytes.pop_back();
  *out = std::move(bytes);
  return true;
}

// One line of the note as an entry; false when it is none.
bool parse_entry(const std::string &line, fo_note_entry *e) {
  char kind = 0;
  unsigned long size = 0;
  char digest[80];
  char key[256];
  char rest = 0;
  if (sscanf(line.c_str(), "%c %lu %79s %255s %c", &kind, &size, digest, key, &rest) != 4)
    return false;
  if ((kind != 'D' && kind != 'S') || size > UINT32_MAX) return false;
  e->kind = kind;
  e->size = static_cast<uint32_t>(size);
  e->digest = kind == 'D' ? digest : "";
  if (kind == 'D' && e->digest.size() != 64) return false;
  return bytes_of(key, &e->key);
}

}  // namespace

std::string fo_note_path(const char *dir) { return std::string(dir) + "/" + FO_NOTE_FILE; }

int fo_note_read(const char *dir, std::vector<fo_note_entry> *entries, int *skipped) {
  entries->clear();
  *skipped = 0;
  const std::string path = fo_note_path(dir);
  zv_fd fd(zv_open_regular(path.c_str(), false));
  if (fd.get() < 0) {
    if (fd.get() == -1 && errno == ENOENT) return 0;
    if (fd.get() == -2) errno = EINVAL;
    return -1;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kMaxNoteBytes) {
      errno = EFBIG;
      return -1;
    }
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    fo_note_entry e;
    if (parse_entry(text.substr(start, end - start), &e)) {
      entries->push_back(e);
    } else {
      ++*skipped;
    }
    start = end + 1;
  }
  return 0;
}

int fo_note_write(const char *dir, const std::vector<fo_note_entry> &entries, int *perrno) {
  const std::string path = fo_note_path(dir);
  if (entries.empty()) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    *perrno = errno;
    return -1;
  }
  std::string text;
  for (const fo_note_entry &e : entries) {
    char head[32];
    snprintf(head, sizeof head, "%c %lu ", e.kind, static_cast<unsigned long>(e.size));
    text.append(head);
    text.append(e.kind == 'D' ? e.digest : std::string("-"));
    text.append(" ");
    text.append(hex_of(e.key));
    text.append("\n");
  }
  return zv_put_file(path.c_str(), text.data(), text.size(), 1, perrno, ZV_TEMP_GROUP_MODE) == 0
             ? 0
             : -1;
}

std::string fo_note_digest(const void *data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, md, &len, EVP_sha256(), nullptr) != 1) return "";
  return hex_of(std::string(reinterpret_cast<const char *>(md), len));
}
