/*
 * Reads one document from a single named file and hands it over. file_document does the reading
 * and is shared with the directory interface, whose check makes a file changed during the read
 * neither sent nor refused.
 */
#include "client/zv_interfaces.h"

#include <cerrno>
#include <cstdio>

#include "client/zv_client_util.h"
#include "client/zv_input.h"
#include "runtime/zv_handles.h"
#include "runtime/zv_process.h"

using namespace zv_input;

namespace {

constexpr const char *kSource = "zv_in_file";

}  // namespace

int file_in_buf(Trans_ctl_rec *tctlp, const char *path) {
  if (tctlp == nullptr || path == nullptr) {
    zv_client::soft_assert(kSource, __LINE__);
    return -1;
  }
  zv_file_ptr f = open_document(tctlp, path);
  if (!f) return -1;
  // Reached only once the document is open; a failed open returns -1 before start-up is reported.
  zv_started();
  return read_whole_when_memory("file", path, f.get(),
                                [&] { return file_document(tctlp, f.get(), path, "file"); });
}

int zv_input::file_document(Trans_ctl_rec *tctlp, FILE *f, const char *path, const char *interface,
                            read_check *check) {
  if (tctlp == nullptr || path == nullptr || tctlp->ibufferp == nullptr || tctlp->ibuf_length < 1) {
    zv_client::soft_assert(kSource, __LINE__);
    return -1;
  }
  zero_buffers(tctlp);
  size_t n = 0;
  // One byte is kept for the ending NUL: an ibuf_length of 65536 reads at most 65535 bytes.
  int read = read_rest(f, tctlp->ibufferp, static_cast<size_t>(tctlp->ibuf_length) - 1, &n);
  // Saved before the check, whose calls may change errno.
  int read_errno = errno;
  // Checked before the read's result, so a changed file is looked at again rather than refused.
  if (check != nullptr && !check->unchanged()) {
    check->changed = true;
    return -1;
  }
  if (read != 0) return read_failed(tctlp, read, read_errno, path, "file_in_buf");
  tctlp->imsg_length = static_cast<int>(n);
  int refused;
  if (zv_refuse_inner_nul(tctlp, n, interface, path, &refused)) return refused;
  return client_handler(tctlp, static_cast<zvPortType>(tctlp->iPriority));
}
