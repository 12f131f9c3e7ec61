#include "platform/crypto/openssl_errors.h"

#include <openssl/err.h>

namespace vesk {

std::string drain_openssl_errors(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace vesk
