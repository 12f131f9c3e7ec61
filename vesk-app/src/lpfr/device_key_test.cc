/*
 * Exercises creation, reloading and refusal of the device key against real files, then checks the
 * results against the openssl command-line tool and a published Ed25519 test vector. The fixture
 * gives each test its own temporary root and the name of a data directory that does not exist yet,
 * so a test's first load may also have to create the folders. Tests then damage, lock or pre-place
 * files by hand, load again through the same public function, and compare both the returned error
 * and what is left on disk.
 */
#include "lpfr/device_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

// A file that cannot be opened reads as an empty string, so it shows up as a size or content
// mismatch in the calling test.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates in place, so an existing file keeps its permission bits. The stream is a temporary
// that closes at the end of the statement, which puts the bytes in the file before the next load.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char of 0x80 or more may be negative and would
  // index before the table. Byte 0xd7 gives 13 and 7, so "d7".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string bytes_of(const DeviceKey::PublicKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// Runs a shell command of the test's own making; gives its standard output,
// or none when it exits with a failure.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Reads until fread gives 0, so the command can finish writing before pclose waits for it.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose gives the wait status, so death by a signal counts as failure just as a non-zero exit
  // code does.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// asn1parse pads its columns with a varying number of blanks; after this "l=  81" reads "l= 81"
// and the expected text can be written with single blanks.
std::string squeeze_blanks(const std::string& text) {
  return std::regex_replace(text, std::regex(" +"), " ");
}

// The 16 bytes before the seed. The second byte, 0x51 = 81, counts what follows the first two,
// hence 83 in all; in kV1Header it is 0x2E = 46, for 16 + 32 = 48 bytes. The sv suffix matters
// there: without it the text would end at the zero byte.
constexpr std::string_view kHeader =
    "\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2B\x65\x70\x04\x22\x04\x20"sv;
// The same key as a version 1 document (no public key), which OpenSSL reads.
constexpr std::string_view kV1Header =
    "\x30\x2E\x02\x01\x00\x30\x05\x06\x03\x2B\x65\x70\x04\x22\x04\x20"sv;

class DeviceKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-key-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp fills in the name within `pattern` itself, so the root is known only after the call.
    root_ = pattern;
    data_ = root_ / "data" / "LumivaneVesk";  // missing: created on first use
  }
  // Some tests take permissions away, which could keep remove_all from emptying a folder. The loop
  // body runs before the iterator descends, so a locked folder is opened up before it is entered.
  void TearDown() override {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_);
  }

  DeviceKey create() {
    auto key = load_or_create_device_key(data_);
    // The message is evaluated only when the expectation fails, which matters because error() may
    // not be called on a result that holds a key.
    EXPECT_TRUE(key) << key.error().text;
    if (!key) std::abort();
    return std::move(*key);
  }

  fs::path root_;
  fs::path data_;
};

TEST_F(DeviceKeyTest, CreatedOnceThenReloadedIdentical) {
  const DeviceKey first = create();
  const fs::path file = data_ / "device-key.p8";
  const std::string doc = read_all(file);
  ASSERT_EQ(doc.size(), 83u);
  EXPECT_EQ(doc.substr(0, 16), kHeader);
  // Offset 48 is 16 header bytes plus 32 seed bytes. These three bytes introduce the public key,
  // which fills the rest: 51 + 32 = 83.
  EXPECT_EQ(doc.substr(48, 3), "\x81\x21\x00"sv);
  EXPECT_EQ(doc.substr(51), bytes_of(first.public_key()));
  EXPECT_FALSE(fs::exists(data_ / "device-key.p8.new"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The file exists by now, so this call takes the reading path; an unchanged document shows that
  // it wrote nothing new.
  const DeviceKey second = create();
  EXPECT_EQ(device_id(second), device_id(first));
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_EQ(read_all(file), doc);

  // A new key only after the file is removed by hand.
  fs::remove(file);
  EXPECT_NE(device_id(create()), device_id(first));
}

// The file as the openssl tool reads it, and the public key and device id
// derived by the tool from the seed alone.
TEST_F(DeviceKeyTest, OpensslAgreesWithTheDocument) {
  const DeviceKey key = create();
  const fs::path file = data_ / "device-key.p8";
  const auto parsed = run("openssl asn1parse -inform DER -in " + file.string());
  ASSERT_TRUE(parsed);
  const std::string dump = squeeze_blanks(*parsed);
  // The number before the colon is an element's offset, hl its header length and l its content
  // length. They chain: the octet string at 12 takes 2 + 34 bytes, so the next element starts at
  // 48, and that one ends at 48 + 2 + 33 = 83.
  for (const char* line : {"0:d=0 hl=2 l= 81 cons: SEQUENCE", "2:d=1 hl=2 l= 1 prim: INTEGER :01",
                           "5:d=1 hl=2 l= 5 cons: SEQUENCE", "7:d=2 hl=2 l= 3 prim: OBJECT :ED25519",
                           "12:d=1 hl=2 l= 34 prim: OCTET STRING",
                           "48:d=1 hl=2 l= 33 prim: cont [ 1 ]"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << " not in\n" << *parsed;
  }
  // The 34 content bytes at offset 12 are themselves DER: a 2-byte header and the 32-byte seed.
  const auto inner = run("openssl asn1parse -inform DER -in " + file.string() + " -strparse 12");
  ASSERT_TRUE(inner);
  EXPECT_NE(squeeze_blanks(*inner).find("0:d=0 hl=2 l= 32 prim: OCTET STRING"), std::string::npos)
      << *inner;

  const std::string doc = read_all(file);
  const fs::path v1 = root_ / "v1.der";
  // Only the seed, bytes 16 to 47, goes into this document, so the tool has to derive the public
  // key and cannot copy the stored one.
  write(v1, std::string(kV1Header) + doc.substr(16, 32));
  const fs::path spki = root_ / "pub.der";
  ASSERT_TRUE(run("openssl pkey -inform DER -in " + v1.string() + " -pubout -outform DER -out " +
                  spki.string()));
  const std::string public_der = read_all(spki);
  // 44 bytes are a 12-byte prefix and the 32-byte key, hence the substr(12) below.
  ASSERT_EQ(public_der.size(), 44u);
  EXPECT_EQ(public_der.substr(12), doc.substr(51));
  EXPECT_EQ(public_der.substr(12), bytes_of(key.public_key()));

  const fs::path raw = root_ / "pub.raw";
  write(raw, public_der.substr(12));
  // With -r the digest comes first in the output, so its first 24 characters are the first 12
  // bytes in hex.
  const auto digest = run("openssl dgst -sha256 -r " + raw.string());
  ASSERT_TRUE(digest);
  const std::string id = device_id(key);
  EXPECT_EQ(id, "vesk-" + digest->substr(0, 24));
  EXPECT_TRUE(std::regex_match(id, std::regex("vesk-[0-9a-f]{24}"))) << id;

  // Signatures verify with the tool against the derived public key.
  const std::string message = "lumivane-vesk-fence:v1:" + id + ":req-1";
  const auto signature = key.sign(message);
  ASSERT_TRUE(signature);
  const fs::path msg = root_ / "msg";
  const fs::path sig = root_ / "sig";
  write(msg, message);
  write(sig, std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
  // run() gives an empty or filled string on success, and the expectation tests only that there is
  // one. -rawin hands over the message itself instead of a digest.
  EXPECT_TRUE(run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + spki.string() +
                  " -rawin -in " + msg.string() + " -sigfile " + sig.string()));
  // The counter-check: one added byte must make the verification fail, or the success above would
  // prove nothing. The tool's complaint is discarded since it is expected here.
  write(msg, message + "x");
  EXPECT_FALSE(run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + spki.string() +
                   " -rawin -in " + msg.string() + " -sigfile " + sig.string() + " 2>/dev/null"));
}

// A damaged key is never replaced: it fails with "device-key.p8" every time
// and the file stays as it was.
TEST_F(DeviceKeyTest, DamagedFileIsRefusedAndKept) {
  const DeviceKey key = create();
  const fs::path file = data_ / "device-key.p8";
  const std::string good = read_all(file);
  std::string other_public = good;
  // Flips one bit of the last byte. The document stays well formed, so only comparing the public
  // key with the one the seed gives can reveal it.
  other_public[82] = static_cast<char>(other_public[82] ^ 1);
  std::string other_algorithm = good;
  other_algorithm[11] = 0x6E;  // 1.3.101.110, X25519
  std::string version_zero = good;
  version_zero[4] = 0x00;
  std::string no_bit_string = good;
  // 0xA1 differs from the expected tag 0x81 in a single bit; lengths and contents stay right.
  no_bit_string[48] = static_cast<char>(0xA1);

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"version 1 without public key", std::string(kV1Header) + good.substr(16, 32)},
      {"public key of another seed", other_public},
      {"another algorithm", other_algorithm},
      {"version field 0", version_zero},
      {"other public key tag", no_bit_string},
      {"cut short", good.substr(0, 82)},
      {"trailing byte", good + '\0'},
      {"large", std::string(100000, '\x30')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    // The second attempt shows that a refusal leaves nothing behind that would let the next load
    // succeed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_or_create_device_key(data_);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, DeviceKeyErrorKind::kInvalidData);
      EXPECT_EQ(loaded.error().text, "device-key.p8");
    }
    EXPECT_EQ(read_all(file), c.bytes);
    EXPECT_FALSE(fs::exists(data_ / "device-key.p8.new"));
  }
  // Putting the original bytes back restores the same device id, so the refusals left no lasting
  // state.
  write(file, good);
  EXPECT_EQ(device_id(create()), device_id(key));
}

TEST_F(DeviceKeyTest, IoFailuresCreateNothing) {
  struct Case {
    const char* name;
    fs::path data;
    std::string text;  // empty: any text of the OS
  };
  // The key file is a folder.
  fs::create_directories(root_ / "dir-key" / "device-key.p8");
  // The data folder is a file.
  write(root_ / "file-data", "x");
  // A folder the process may not write to (root writes anywhere, so it gets
  // a folder in sysfs).
  fs::path read_only = root_ / "read-only";
  fs::create_directory(read_only);
  // The execute bit stays so that the exists() checks below can look inside; without it they would
  // throw instead of returning false.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) read_only = "/sys/vesk-device-key-test";

  const Case cases[] = {
      {"key file is a folder", root_ / "dir-key", "Is a directory"},
      {"data folder is a file", root_ / "file-data", "Not a directory"},
      {"data folder below a file", root_ / "file-data" / "sub", "Not a directory"},
      {"read-only folder", read_only / "data", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_or_create_device_key(c.data);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, DeviceKeyErrorKind::kIo);
    if (c.text.empty()) {
      EXPECT_FALSE(loaded.error().text.empty());
    } else {
      EXPECT_EQ(loaded.error().text, c.text);
    }
    // A path that runs through a regular file counts as not existing, so this check also holds for
    // the two cases below "file-data".
    EXPECT_FALSE(fs::exists(c.data / "device-key.p8.new"));
  }
  EXPECT_TRUE(fs::is_directory(root_ / "dir-key" / "device-key.p8"));
  EXPECT_FALSE(fs::exists(read_only / "data"));
}

TEST_F(DeviceKeyTest, UnreadableKeyFileIsAnIoFailure) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const DeviceKey key = create();
  const fs::path file = data_ / "device-key.p8";
  // The document is still valid; only opening it fails, which must be reported as an I/O failure
  // and not as invalid data. TearDown gives the permissions back.
  fs::permissions(file, fs::perms::none);
  auto loaded = load_or_create_device_key(data_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, DeviceKeyErrorKind::kIo);
  EXPECT_EQ(loaded.error().text, "Permission denied");
}

// A temporary file left by an interrupted creation is emptied and reused.
TEST_F(DeviceKeyTest, LeftoverTemporaryFileIsOverwritten) {
  fs::create_directories(data_);
  // 500 bytes are more than the 83 of a key document, so a file that was overwritten but not
  // emptied would show in the size.
  write(data_ / "device-key.p8.new", std::string(500, 'x'));
  // Starts from the widest permissions, so the check for owner read and write below proves that
  // they are narrowed even when the file already exists.
  fs::permissions(data_ / "device-key.p8.new", fs::perms::all);
  const DeviceKey key = create();
  EXPECT_FALSE(fs::exists(data_ / "device-key.p8.new"));
  EXPECT_EQ(read_all(data_ / "device-key.p8").size(), 83u);
  EXPECT_EQ(fs::status(data_ / "device-key.p8").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(device_id(create()), device_id(key));
}

TEST(DeviceKeyFromSeed, MatchesRfc8032TestVector) {
  // RFC 8032, 7.1, TEST 1.
  const DeviceKey::Seed seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  const auto key = DeviceKey::from_seed(seed);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(bytes_of(key->public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The vector's message is empty. A default span also has a null data pointer, so this covers
  // signing with no buffer at all.
  const auto signature = key->sign(std::span<const std::uint8_t>());
  ASSERT_TRUE(signature);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(signature->data()), 64)),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
}  // namespace vesk
