#include "platform/process/environment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include <gtest/gtest.h>

#include "platform/files/file_io.h"

namespace vesk::platform {
namespace {

// Sets or (with nullopt) removes a variable the way the system's own
// programs do, in UTF-8 here and UTF-16 on Windows.
void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // UTF-16 by the path's own conversion, which this test has on both systems.
  auto wide = [](std::string_view text) { return path_from_utf8(text).native(); };
  ASSERT_TRUE(::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr) ||
              !value);
#else
  if (value) {
    ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
  } else {
    ASSERT_EQ(::unsetenv(name.c_str()), 0);
  }
#endif
}

TEST(EnvironmentVariable, GivesTheValueAsUtf8AndTellsUndefinedFromEmpty) {
  const std::string name = "VESK_ENVIRONMENT_TEST";
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"a Cyrillic user name", "C:\\Users\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\\AppData\\Local"},  // Иван
      {"Latin letters with marks", "\xC5\xA0ifra \xC4\x90or\xC4\x91" "e \xE2\x82\xAC"},              // Šifra Đorđe €
      {"longer than a first guess at its size", std::string(300, 'x') + "\xD0\xAF"},              // ...Я
      {"defined as empty", ""},
      {"not defined", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_variable(name, c.value);
    EXPECT_EQ(environment_variable(name), c.value);
  }
  set_variable(name, std::nullopt);
}

TEST(EnvironmentVariable, ACyrillicFolderReadBackOpensItsFiles) {
  // The value is a folder whose name is Cyrillic: the path built from what
  // was read opens the file written there.
  const std::filesystem::path base = std::filesystem::temp_directory_path() / "vesk-environment-test";
  const std::string folder_utf8 = "\xD0\x9B\xD1\x83\xD0\xBC\xD0\xB8";  // Луми
  const std::filesystem::path folder = base / path_from_utf8(folder_utf8);
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(write_file_synced(folder / "config.json", "{}", kPrivateFileMode));

  const std::u8string folder_u8 = folder.u8string();
  set_variable("VESK_ENVIRONMENT_TEST", std::string(folder_u8.begin(), folder_u8.end()));
  const auto value = environment_variable("VESK_ENVIRONMENT_TEST");
  ASSERT_TRUE(value);
  auto text = read_file(path_from_utf8(*value) / "config.json", 100);
  EXPECT_TRUE(text && *text == "{}");
  set_variable("VESK_ENVIRONMENT_TEST", std::nullopt);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace vesk::platform
