#include "platform/process/command_line.h"

namespace vesk::platform {

std::vector<std::string> command_line_words(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vesk::platform
