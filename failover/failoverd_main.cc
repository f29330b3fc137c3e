// failoverd: the failover program. Its logic lives in the library (zv_failover.h).
#include <new>

#include "failover/zv_failover.h"
#include "runtime/zv_process.h"

int main(int argc, char **argv) {
  try {
    return failoverd_main(argc, argv);
  } catch (const std::bad_alloc &) {
    zv_out_of_memory();
  }
}
