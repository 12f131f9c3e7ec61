#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop/autostart.h"

namespace vesk {
namespace {

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(std::string_view text) {
    // Binary mode and truncation make the file exactly the bytes given, which the malformed UTF-8
    // case and the comparison of contents need.
    std::ofstream(dir_ / "config.json", std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFiles, MissingOrUnusableFileGivesDefaults) {
  Config d = load_config(dir_);
  EXPECT_EQ(d.port, 17431);
  EXPECT_EQ(d.secureElement, SecureElementMode::external);
  EXPECT_TRUE(d.autostart);
  EXPECT_EQ(d.language, Language::sr);
  EXPECT_FALSE(d.network);
  ASSERT_EQ(d.allowedOrigins.size(), 1u);
  EXPECT_EQ(d.allowedOrigins[0], kProductionOrigin);

  // One case for each way to be unusable: a byte order mark, a port beyond 16 bits, a port given
  // as a string, a mode name in the wrong case, a repeated key, text after the document, an
  // invalid UTF-8 sequence, and no JSON at all.
  const char* unusable[] = {
      "\xEF\xBB\xBF{\"port\":2000}", R"({"port":70000})",  R"({"port":"2000"})",
      R"({"secureElement":"Card"})",  R"({"port":2000,"port":2001})", "{\"port\":2000} x",
      "{\"mrc\":\"\xC0\x80\"}",        "not json",
  };
  for (const char* text : unusable) {
    write(text);
    // Both entry points must agree: the defaults come back whole, so the valid port 2000 in some
    // of these texts must not leak through.
    EXPECT_EQ(load_config(dir_), default_config()) << text;
    // The start-up reports the file; it stays as it was.
    ConfigFile file = read_config_file(dir_);
    EXPECT_EQ(file.config, default_config()) << text;
    ASSERT_TRUE(file.problem) << text;
    EXPECT_TRUE(file.problem->starts_with((dir_ / "config.json").string() + ": ")) << *file.problem;
    // Reads the bytes back to show that a refused file is neither rewritten nor removed.
    std::ifstream in(dir_ / "config.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
  }
  std::filesystem::remove(dir_ / "config.json");
  EXPECT_FALSE(read_config_file(dir_).problem);  // a first start is no fault
}

TEST_F(ConfigFiles, ProblemNamesThePositionOrTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\n  \"port\": 2000,\n  \"autostart\": false,\n}", "line 4 column 1"},
      {R"({"port":2000,"autostart":"no"})", "line 1 column"},
      {R"({"secureElement":"Card"})", "`Card`"},
  };
  for (const auto& [text, expected] : cases) {
    write(text);
    ConfigFile file = read_config_file(dir_);
    ASSERT_TRUE(file.problem) << text;
    EXPECT_NE(file.problem->find(expected), std::string::npos) << *file.problem;
  }
  write(R"({"port":80})");  // read, though validation fails: used, no problem
  ConfigFile file = read_config_file(dir_);
  EXPECT_FALSE(file.problem);
  EXPECT_EQ(file.config.port, 80);
  EXPECT_TRUE(file.unknown_keys.empty());

  // A misspelt key is read and ignored as always, but named.
  write(R"({"port":2000,"autostrat":false,"Language":"en","network":true})");
  file = read_config_file(dir_);
  EXPECT_FALSE(file.problem);
  // Key names are case-sensitive, so "Language" is as unknown as the misspelt "autostrat".
  EXPECT_EQ(file.unknown_keys, (std::vector<std::string>{"autostrat", "Language"}));
  // The misspelt key carried false; true here shows that the default stayed in force.
  EXPECT_TRUE(file.config.autostart);
  EXPECT_TRUE(file.config.network);
  write(R"([2000])");  // the array form has no keys
  EXPECT_TRUE(read_config_file(dir_).unknown_keys.empty());
}

TEST_F(ConfigFiles, PartialAndInvalidFiles) {
  write(R"({"port":2000})");
  Config c = load_config(dir_);
  EXPECT_EQ(c.port, 2000);
  // With the one changed field put back, a single comparison proves that all the others kept their
  // defaults.
  c.port = 17431;
  EXPECT_EQ(c, default_config());

  // Validation fails: values kept as read, origins not normalised.
  write(R"({"port":80,"allowedOrigins":[" https://a.rs/ "],"secureElement":"card"})");
  c = load_config(dir_);
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.allowedOrigins, std::vector<std::string>{" https://a.rs/ "});

  // The simulator fails validation, so the address keeps its spaces in either build, even where
  // the mode itself is replaced.
  write(R"({"secureElement":"simulator","externalUrl":" x "})");
  c = load_config(dir_);
#ifdef VESK_DEV_SIMULATOR
  EXPECT_EQ(c.secureElement, SecureElementMode::simulator);  // a development build
#else
  EXPECT_EQ(c.secureElement, SecureElementMode::external);
#endif
  EXPECT_EQ(c.externalUrl, " x ");

  // Array elements fill the fields in table order: 3000 is the port, [] the origins, "card" the
  // mode. Fields past the end of the array keep their defaults.
  write(R"([3000, [], "card"])");
  c = load_config(dir_);
  EXPECT_EQ(c.port, 3000);
  EXPECT_TRUE(c.allowedOrigins.empty());
  EXPECT_EQ(c.secureElement, SecureElementMode::card);
  EXPECT_TRUE(c.autostart);
}

TEST_F(ConfigFiles, SaveWritesPrettyFieldOrderAndReadsBack) {
  Config c = default_config();
  c.allowedOrigins = {};
  c.secureElement = SecureElementMode::card;
  c.language = Language::en;
  // Under this mask, ordinary creation would give 0755 and 0644. The owner-only modes expected
  // below must therefore come from save_config itself.
  const mode_t umask = ::umask(0022);
  ASSERT_TRUE(save_config(dir_ / "sub", c));
  ::umask(umask);
  // Its user's alone, like everything in the data folder.
  EXPECT_EQ(std::filesystem::status(dir_ / "sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir_ / "sub" / "config.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(dir_ / "sub" / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // An exact comparison fixes key order, two-space indent, the empty list on one line and the
  // absence of a final line feed.
  EXPECT_EQ(text,
            "{\n  \"port\": 17431,\n  \"allowedOrigins\": [],\n  \"secureElement\": \"card\",\n"
            "  \"externalUrl\": \"\",\n  \"autostart\": true,\n  \"language\": \"en\",\n  \"mrc\": \"\",\n"
            "  \"reader\": \"\",\n  \"network\": false\n}");
  // Equality after loading shows that normalising changes nothing in a record that is already
  // normal.
  EXPECT_EQ(load_config(dir_ / "sub"), c);
}

TEST(ConfigValidate, NormalisesAndRefuses) {
  Config c = default_config();
  // The empty entry and " / " both vanish, while the other two survive in their order.
  c.allowedOrigins = {"  https://esir.example.rs/ ", "", "http://localhost:3000", " / "};
  c.externalUrl = " http://10.0.0.5:8080/api/v3/ ";
  auto ok = validate_config(c);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->allowedOrigins, (std::vector<std::string>{"https://esir.example.rs", "http://localhost:3000"}));
  EXPECT_EQ(ok->externalUrl, "http://10.0.0.5:8080");

  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(Config&);
    ApiError want;
  };
  const Case cases[] = {
      {"low port", [](Config& x) { x.port = 1023; }, ApiError("cfg.port")},
      {"http origin", [](Config& x) { x.allowedOrigins = {"https://a.rs", "http://192.168.1.2/"}; },
       ApiError("cfg.origin", "http://192.168.1.2")},
      {"no scheme", [](Config& x) { x.externalUrl = "10.0.0.5/api"; }, ApiError("cfg.external_url")},
      {"simulator", [](Config& x) { x.secureElement = SecureElementMode::simulator; x.externalUrl = "http://a"; },
       ApiError("cfg.simulator")},
  };
  for (const auto& k : cases) {
    Config x = default_config();
    // The default mode is external, which needs an address with a scheme. Setting one makes the
    // base record valid, so each refusal comes from the case's own change.
    x.externalUrl = "http://a";
    k.change(x);
    auto r = validate_config(x);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error(), k.want) << k.what;
  }
  Config card = default_config();
  card.secureElement = SecureElementMode::card;
  // Card mode accepts an address without a scheme, but it is still trimmed and loses "/api/v3".
  card.externalUrl = " 10.0.0.5/api/v3/ ";
  EXPECT_EQ(validate_config(card)->externalUrl, "10.0.0.5");
}

TEST(ConfigDeserialize, BodyRules) {
  // The unknown key has an array as its value, which must be skipped whole for "language" after it
  // to be read.
  auto c = deserialize_config(R"({"port":2000,"unknown":[1],"language":"en"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->mrc, "");
  EXPECT_EQ(c->language, Language::en);
  auto bad = deserialize_config(R"({"language":"de"})");
  ASSERT_FALSE(bad);
  // Columns count from 1: the brace is 1, "language" with its quotes 2 to 11, the colon 12, so 16
  // is the closing quote of "de".
  EXPECT_EQ(bad.error(), "unknown variant `de`, expected `sr` or `en` at line 1 column 16");
  auto mode = deserialize_config(R"({"secureElement":1})");
  ASSERT_FALSE(mode);
  // Names only: the number 1 is refused although it is the simulator's enum value. Column 18 is
  // the digit itself.
  EXPECT_EQ(mode.error(), "invalid type: integer `1`, expected variant identifier at line 1 column 18");
  auto kind = deserialize_config(R"("x")");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "invalid type: string \"x\", expected struct Config at line 1 column 3");
}

TEST(Autostart, EntryStartsTheProgramAndIsValid) {
  auto text = platform::autostart_entry_text("/opt/vesk dir/lumivane-vesk");
  ASSERT_TRUE(text);
  // The path contains a space, so the entry must quote it to keep it one argument.
  EXPECT_NE(text->find("Exec=\"/opt/vesk dir/lumivane-vesk\"\n"), std::string::npos);
  // A line break in the path would start a second Exec line in the entry, so no text is produced.
  EXPECT_FALSE(platform::autostart_entry_text("/tmp/a\nExec=evil"));

  auto home = std::filesystem::temp_directory_path() / ("vesk-autostart-" + std::to_string(::getpid()));
  // XDG_CONFIG_HOME points here while the entry is made, which keeps the test out of the user's
  // own autostart folder.
  std::filesystem::remove_all(home);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  set_autostart(true);
  auto entry = home / "autostart" / "LumivaneVesk.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  // The format check runs only where the tool is installed; elsewhere the test still covers
  // creation and removal.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  }
  set_autostart(false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vesk
