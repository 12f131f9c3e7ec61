// The calling thread's OpenSSL error queue as one text.
//
//   if (SSL_connect(ssl) != 1) return std::unexpected(drain_openssl_errors("handshake failed"));
#ifndef VESK_PLATFORM_CRYPTO_OPENSSL_ERRORS_H_
#define VESK_PLATFORM_CRYPTO_OPENSSL_ERRORS_H_

#include <string>
#include <string_view>

namespace vesk {

// The texts of the queue, oldest first, joined by "; "; `fallback` when the
// queue is empty. The queue is left empty either way.
[[nodiscard]] std::string drain_openssl_errors(std::string_view fallback);

}  // namespace vesk

#endif  // VESK_PLATFORM_CRYPTO_OPENSSL_ERRORS_H_
