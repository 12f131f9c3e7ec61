// The installation's own Ed25519 key pair and the device id derived from it.
//
//   auto key = load_or_create_device_key(data_dir);
//   if (key) mrc = prefix + "-" + device_id(*key);   // "vesk-" + 24 hex digits
//
// The key lives in "device-key.p8" of the data directory: the 83-byte DER
// PKCS#8 version 2 document (private seed and public key) for Ed25519. It is
// created on first use (through "device-key.p8.new", flushed, then renamed)
// and never replaced: a damaged file keeps failing until it is removed by
// hand, since a new key would mean a new device id.
//
// Nothing keeps the key between uses; callers load it for each use. Not
// thread-safe against itself within one process (callers hold the state
// mutex). Two processes may create the key at once: the file is never
// replaced once it exists, and each returns the key the file holds.
#ifndef VESK_LPFR_DEVICE_KEY_H_
#define VESK_LPFR_DEVICE_KEY_H_

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/openssl_handles.h"

namespace vesk {

class DeviceKey {
 public:
  using Seed = std::array<std::uint8_t, 32>;
  using PublicKey = std::array<std::uint8_t, 32>;
  using Signature = std::array<std::uint8_t, 64>;

  // The key pair of an RFC 8032 private seed; none when the crypto library
  // cannot make it.
  static std::optional<DeviceKey> from_seed(const Seed& seed);

  DeviceKey(DeviceKey&&) noexcept = default;
  DeviceKey& operator=(DeviceKey&&) noexcept = default;

  const PublicKey& public_key() const { return public_key_; }

  // Ed25519 signature of the bytes; none only when the crypto library fails.
  std::optional<Signature> sign(std::span<const std::uint8_t> message) const;
  std::optional<Signature> sign(std::string_view message) const;

 private:
  DeviceKey(EvpPkeyPtr key, const PublicKey& public_key, std::string id);
  friend std::string device_id(const DeviceKey& key);

  EvpPkeyPtr key_;
  PublicKey public_key_;
  std::string id_;
};

enum class DeviceKeyErrorKind {
  kIo,            // the file or the data directory failed: text is the OS's
  kInvalidData,  // "device-key.p8" is not a valid key document
  kKeyGeneration,
};

struct DeviceKeyError {
  DeviceKeyErrorKind kind;
  std::string text;  // "device-key.p8", "key generation" or the OS error text
};

// Reads "device-key.p8" of `data_dir`, or creates it (and `data_dir`) when it
// does not exist.
[[nodiscard]] std::expected<DeviceKey, DeviceKeyError> load_or_create_device_key(
    const std::filesystem::path& data_dir);

// "vesk-" and the first 12 bytes of SHA-256(public key) in lower-case hex:
// 29 characters.
std::string device_id(const DeviceKey& key);

}  // namespace vesk

#endif  // VESK_LPFR_DEVICE_KEY_H_
