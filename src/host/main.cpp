#include <malloc.h>

#include "host/host_main.hpp"

int main(int argc, char** argv) {
  // Each thread's heap grows by the page by default, one mprotect per step: hundreds
  // while the host starts. A megabyte at a time makes them a few dozen. Only touched
  // pages are resident, and a trimmed heap keeps at most that much more.
  (void)mallopt(M_TOP_PAD, 1 << 20);
  return kyr::host::host_main(argc, argv);
}
