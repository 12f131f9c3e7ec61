#include "platform/process/heap.h"

#include <malloc.h>

namespace vesk::platform {

void release_free_heap() {
  // glibc trims every arena, the server thread's included, and gives back
  // the whole free pages inside them, not only the top of the main heap.
  (void)malloc_trim(0);
}

}  // namespace vesk::platform
