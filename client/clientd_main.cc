// clientd: the client and receipt-client program. The role comes from the program name
// (a name beginning with r runs the receipt client).
#include <new>

#include "client/zv_clientd.h"
#include "runtime/zv_process.h"

int main(int argc, char **argv) {
  try {
    return clientd_main(argc, argv);
  } catch (const std::bad_alloc &) {
    zv_out_of_memory();
  }
}
