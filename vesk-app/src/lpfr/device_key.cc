#include "lpfr/device_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "platform/files/file_io.h"

namespace vesk {
namespace {

constexpr char kFileName[] = "device-key.p8";
constexpr char kTempName[] = "device-key.p8.new";
// 16 header bytes, 32 of seed, 3 of public key header and 32 of public key make 83. The offsets
// below follow from the same sum: 16 + 32 = 48, and 48 + 3 = 51.
constexpr std::size_t kDocumentSize = 83;

// RFC 5958 OneAsymmetricKey, version 2, for Ed25519 (RFC 8410):
// SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 },
//            OCTET STRING { OCTET STRING (32) seed }, [1] BIT STRING public }
constexpr std::uint8_t kHeader[16] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                      0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::size_t kSeedOffset = 16;
constexpr std::uint8_t kPublicKeyHeader[3] = {0x81, 0x21, 0x00};
constexpr std::size_t kPublicKeyHeaderOffset = 48;
constexpr std::size_t kPublicKeyOffset = 51;

// Wipes key material from memory when it goes out of scope.
template <typename Bytes>
class Wiped {
 public:
  // Keeps a reference, so the buffer must be declared first: locals are destroyed in reverse
  // order, and the wipe then runs while the buffer still exists.
  explicit Wiped(Bytes& bytes) : bytes_(bytes) {}
  // A plain memset just before the memory dies could be optimised away; OPENSSL_cleanse is made
  // not to be.
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  Bytes& bytes_;
};

DeviceKeyError io_error(const std::error_code& ec) {
  return {DeviceKeyErrorKind::kIo, ec.message()};
}

// The detail is the file name alone, so nothing of the document's contents gets into a message.
DeviceKeyError invalid_data() { return {DeviceKeyErrorKind::kInvalidData, kFileName}; }

std::string build_document(const DeviceKey::Seed& seed, const DeviceKey::PublicKey& public_key) {
  std::string doc;
  // Reserving the full size prevents a reallocation, which would leave an unwiped copy of the seed
  // in freed memory.
  doc.reserve(kDocumentSize);
  doc.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  doc.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  doc.append(reinterpret_cast<const char*>(kPublicKeyHeader), sizeof kPublicKeyHeader);
  doc.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  return doc;
}

std::expected<DeviceKey, DeviceKeyError> parse_document(std::string_view doc) {
  // The exact size is tested first; it keeps the fixed offsets in the comparisons and copies below
  // inside the document.
  if (doc.size() != kDocumentSize ||
      std::memcmp(doc.data(), kHeader, sizeof kHeader) != 0 ||
      std::memcmp(doc.data() + kPublicKeyHeaderOffset, kPublicKeyHeader,
                  sizeof kPublicKeyHeader) != 0) {
    return std::unexpected(invalid_data());
  }
  DeviceKey::Seed seed;
  Wiped wipe_seed(seed);
  std::memcpy(seed.data(), doc.data() + kSeedOffset, seed.size());
  std::optional<DeviceKey> key = DeviceKey::from_seed(seed);
  // The public half is derived again from the seed and compared with the stored one. Damage to
  // either half that leaves the headers intact is caught here.
  if (!key || std::memcmp(key->public_key().data(), doc.data() + kPublicKeyOffset,
                          key->public_key().size()) != 0) {
    return std::unexpected(invalid_data());
  }
  return std::move(*key);
}

// A key file is a handful of bytes; anything much larger is damaged and need
// not be read whole.
constexpr std::size_t kReadLimit = 4096;

std::expected<DeviceKey, DeviceKeyError> read_key_file(const std::filesystem::path& path) {
  auto bytes = read_file(path, kReadLimit);
  if (!bytes) {
    // An oversized file counts as damaged content, not as an I/O failure, just as in
    // load_or_create_device_key.
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(invalid_data());
    return std::unexpected(io_error(bytes.error()));
  }
  Wiped wipe_bytes(*bytes);
  return parse_document(*bytes);
}

std::expected<DeviceKey, DeviceKeyError> create_key_file(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kFileName;
  const std::filesystem::path temp = data_dir / kTempName;

  DeviceKey::Seed seed;
  Wiped wipe_seed(seed);
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected(DeviceKeyError{DeviceKeyErrorKind::kKeyGeneration, "key generation"});
  }
  std::optional<DeviceKey> key = DeviceKey::from_seed(seed);
  if (!key) {
    return std::unexpected(DeviceKeyError{DeviceKeyErrorKind::kKeyGeneration, "key generation"});
  }
  std::string doc = build_document(seed, key->public_key());
  Wiped wipe_doc(doc);

  std::error_code ec;
  if (auto made = create_private_directories(data_dir); !made) return std::unexpected(io_error(made.error()));
  // The seed is the installation's identity: readable by its owner only.
  if (auto written = write_file_synced(temp, doc, kPrivateFileMode); !written) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(io_error(written.error()));
  }

  // Another process (a diagnostics run beside the service) may have created
  // the key meanwhile; its file wins and is never replaced.
  if (!path_exists(path)) {
    auto renamed = rename_no_replace(temp, path);
    if (!renamed) {
      // The seed must not stay behind in a file of its own.
      std::filesystem::remove(temp, ec);
      return std::unexpected(io_error(renamed.error()));
    }
    if (*renamed) {
      if (auto synced = sync_directory(data_dir); !synced) return std::unexpected(io_error(synced.error()));
      // Both processes write the same temporary name, so what was renamed
      // may be the other's document: the file, not our memory, is the key.
      return read_key_file(path);
    }
  }
  std::filesystem::remove(temp, ec);
  return read_key_file(path);
}

}  // namespace

DeviceKey::DeviceKey(EvpPkeyPtr key, const PublicKey& public_key, std::string id)
    : key_(std::move(key)), public_key_(public_key), id_(std::move(id)) {}

// The same seed always gives the same public key and id, which is why the file need not store the
// id. Any failure in the library gives none, not a partly built key.
std::optional<DeviceKey> DeviceKey::from_seed(const Seed& seed) {
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  PublicKey public_key;
  // Passed in as the room available and set to the bytes written, hence the comparison after the
  // call.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::nullopt;
  }
  // The id is computed here so that device_id cannot fail later.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest, &digest_length, EVP_sha256(),
                 nullptr) != 1 ||
      digest_length != 32) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "vesk-";
  // Twelve of the 32 digest bytes give 24 hex digits, so an id is 29 characters long with its
  // prefix. Each byte is written high half first: 0xA7 becomes "a7".
  for (int i = 0; i < 12; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return DeviceKey(std::move(key), public_key, std::move(id));
}

std::optional<DeviceKey::Signature> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes internally; OpenSSL expects a null digest for this
  // key type.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return std::nullopt;
  }
  Signature signature;
  std::size_t length = signature.size();
  // Ed25519 signs in one call over the whole message; OpenSSL offers no piecewise update for it.
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

std::optional<DeviceKey::Signature> DeviceKey::sign(std::string_view message) const {
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

std::expected<DeviceKey, DeviceKeyError> load_or_create_device_key(
    const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kFileName, kReadLimit);
  if (bytes) {
    Wiped wipe_bytes(*bytes);
    return parse_document(*bytes);
  }
  if (bytes.error() == std::errc::file_too_large) return std::unexpected(invalid_data());
  // Only a missing file leads to a new key. A file that exists but cannot be read or parsed is an
  // error, because a fresh key would give the installation another id.
  if (bytes.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(io_error(bytes.error()));
  }
  return create_key_file(data_dir);
}

std::string device_id(const DeviceKey& key) { return key.id_; }

}  // namespace vesk
