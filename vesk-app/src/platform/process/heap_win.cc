#include "platform/process/heap.h"

#include <malloc.h>

namespace vesk::platform {

void release_free_heap() {
  // The C runtime's heap gives its unused pages back to the system.
  (void)_heapmin();
}

}  // namespace vesk::platform
