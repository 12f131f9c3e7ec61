// A fresh folder per test, removed with everything in it afterwards.
#ifndef VESK_LPFR_TEMP_DIR_TEST_UTIL_H_
#define VESK_LPFR_TEMP_DIR_TEST_UTIL_H_

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace vesk::testing {

// Owns one folder on disk. Copying is deleted because the first copy destroyed would remove the
// folder under the other.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::filesystem::create_directories(parent);
    // As mkdtemp, on every system: a new random name, created exclusively,
    // for the owner alone.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "vesk-sign-%08x", static_cast<unsigned>(random()));
      std::error_code ec;
      // False when the name is already taken or creation fails, and then another random name is
      // tried. After 100 failures the test program aborts, so path_ is never left empty.
      if (std::filesystem::create_directory(parent / name, ec)) {
        path_ = parent / name;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        return;
      }
    }
    std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights to the folder; they are added back so the contents
    // can be removed. Errors are dropped, since a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A missing file reads as empty text, so check existence separately where that matters.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of this statement, so the bytes can be read back right
  // after the call.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vesk::testing

#endif  // VESK_LPFR_TEMP_DIR_TEST_UTIL_H_
