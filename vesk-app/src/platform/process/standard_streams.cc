#include "platform/process/standard_streams.h"

namespace vesk::platform {

void bind_standard_streams() {}

}  // namespace vesk::platform
