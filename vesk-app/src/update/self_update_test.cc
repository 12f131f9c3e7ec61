#include "update/self_update.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "lpfr/secure_element.h"
#include "platform/net/http_client.h"
#include "startup.h"
#include "update/update_test_util.h"

namespace vesk {
namespace {

using testing::HttpsFileServer;
using testing::MinisignKey;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The two programs differ in content, so reading the file back shows whether an install took
// place.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho new\n";

// One test CA, release key and HTTPS server for the suite; each test gets a
// fresh served folder content and its own copy of an "installed program".
class SelfUpdate : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    testing::make_test_ca(certs_->path());
    key_ = new MinisignKey(certs_->path(), "release");
    other_key_ = new MinisignKey(certs_->path(), "other");
    served_ = new TempDir();
    server_ = new HttpsFileServer(served_->path(), certs_->path());
  }
  static void TearDownTestSuite() {
    // The server was given the paths of both folders, so it is deleted before them.
    delete server_;
    delete served_;
    delete other_key_;
    delete key_;
    delete certs_;
  }

  void SetUp() override {
    // The server stays on the same folder for the whole suite, so files left by an earlier test or
    // case are removed here.
    for (const auto& entry : std::filesystem::directory_iterator(served_->path())) {
      std::filesystem::remove_all(entry.path());
    }
    write_text(install_ / "lumivane-vesk", kOldProgram);
    // The install test later expects this mode on the new program, which shows that it is carried
    // over from the old one.
    std::filesystem::permissions(install_ / "lumivane-vesk", std::filesystem::perms(0755));
    Config config;
    config.language = Language::en;
    // A new state on each call, so no status text or restart request is carried over from an
    // earlier case.
    state_ = std::make_shared<ServiceState>(data_.path(),
                                            LockedState{config, "", open_secure_element(config.secureElement, data_.path())});
    settings_.manifest_url = server_->url("/downloads/lumivane-vesk-update.json");
    settings_.public_key = key_->public_key();
    // The server is reached through this override, since its certificate comes from the test CA
    // and not from the embedded roots.
    settings_.roots_override = read_text(*certs_ / "ca.pem");
    settings_.executable = install_ / "lumivane-vesk";
  }

  // Serves `program` as new.bin, signed by `signer`, and a manifest naming it.
  void offer(const std::string& version, std::string_view program, const MinisignKey& signer,
             const std::string& path = "/new.bin") {
    // The file is written first because sign works on its path. The signature is over new.bin
    // whatever `path` says, so a redirecting or missing path changes only the address in the
    // manifest.
    write_text(*served_ / "new.bin", program);
    const std::string signature = signer.sign(*served_ / "new.bin");
    nlohmann::json manifest = {{"version", version}, {"url", server_->url(path)}, {"signature", signature}};
    serve_manifest(manifest.dump());
  }
  void serve_manifest(const std::string& body) {
    std::filesystem::create_directories(*served_ / "downloads");
    write_text(*served_ / "downloads" / "lumivane-vesk-update.json", body);
  }

  std::string status() { return state_->lock()->update_status; }
  std::string installed() { return read_text(install_ / "lumivane-vesk"); }
  bool staged_file_exists() { return std::filesystem::exists(install_ / "lumivane-vesk-update.exe"); }

  static TempDir* certs_;
  static MinisignKey* key_;
  static MinisignKey* other_key_;
  static TempDir* served_;
  static HttpsFileServer* server_;

  TempDir install_;
  TempDir data_;
  std::shared_ptr<ServiceState> state_;
  UpdateSettings settings_;
};
TempDir* SelfUpdate::certs_ = nullptr;
MinisignKey* SelfUpdate::key_ = nullptr;
MinisignKey* SelfUpdate::other_key_ = nullptr;
TempDir* SelfUpdate::served_ = nullptr;
HttpsFileServer* SelfUpdate::server_ = nullptr;

TEST_F(SelfUpdate, InstallsAVerifiedNewerVersionAndAsksForRestart) {
  // The download goes through a redirect, as a release host may use.
  offer("0.2.0", kNewProgram, *key_, "/redirect/new.bin");
  // Runs on this thread and returns when the check is over, so the expectations need no waiting.
  check_for_update(*state_, settings_);

  EXPECT_EQ(status(), "A new version was installed, the program is restarting: 0.2.0");
  EXPECT_TRUE(state_->restart_requested());
  EXPECT_EQ(installed(), kNewProgram);
  struct stat st {};
  ASSERT_EQ(::stat((install_ / "lumivane-vesk").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(staged_file_exists());
}

// A package's file is the package manager's: a newer build on offer
// is named, but nothing is downloaded and the file stays as installed.
TEST_F(SelfUpdate, PackagedBuildReportsANewerVersionWithoutDownloading) {
  settings_.packaged = true;
  struct Case {
    const char* version;
    Language language;
    std::string status;
  } cases[] = {
      {"0.2.0", Language::en, "A new version is available through the package manager: 0.2.0"},
      {"v0.1.0.1", Language::sr, "Nova verzija je dostupna preko menadžera paketa: v0.1.0.1"},
      {"0.1.0", Language::en, "You have the latest version."},
  };
  for (const auto& c : cases) {
    offer(c.version, kNewProgram, *key_);
    state_->lock()->config.language = c.language;
    check_for_update(*state_, settings_);
    EXPECT_EQ(status(), c.status) << c.version;
    EXPECT_FALSE(state_->restart_requested()) << c.version;
    EXPECT_EQ(installed(), kOldProgram) << c.version;
    EXPECT_FALSE(staged_file_exists()) << c.version;
  }
}

TEST_F(SelfUpdate, StatusIsInTheLanguageInForce) {
  // Changed after SetUp chose English, which shows that the check takes the language from the
  // state when it runs. The offered 0.1.0 is not newer, so the check ends without a download.
  state_->lock()->config.language = Language::sr;
  offer("0.1.0", kNewProgram, *key_);
  check_for_update(*state_, settings_);
  EXPECT_EQ(status(), "Imate najnoviju verziju.");
}

// Every one of these leaves the installed program and the restart flag alone.
TEST_F(SelfUpdate, FailedChecksChangeNothing) {
  // The lambdas capture nothing, so `arrange` is handed the fixture; static members such as key_
  // are reachable without it. Only the start of the status is compared, because some texts end in
  // details such as an address.
  struct Case {
    const char* what;
    std::function<void(SelfUpdate&)> arrange;
    std::string status_prefix;
  } cases[] = {
      {"same version; the missing download is never asked for",
       [](SelfUpdate& t) { t.offer("0.1.0", kNewProgram, *key_, "/missing.bin"); }, "You have the latest version."},
      {"older version", [](SelfUpdate& t) { t.offer("0.0.9", kNewProgram, *key_); }, "You have the latest version."},
      {"unparsable version", [](SelfUpdate& t) { t.offer("0.2.0-beta", kNewProgram, *key_); },
       "You have the latest version."},
      {"signed by another key", [](SelfUpdate& t) { t.offer("0.2.0", kNewProgram, *other_key_); },
       "The signature of the new version does not match."},
      {"file changed after signing",
       [](SelfUpdate& t) {
         // offer signs the first content; the second write then changes the served file while the
         // manifest keeps the old signature.
         t.offer("0.2.0", kNewProgram, *key_);
         write_text(*served_ / "new.bin", "#!/bin/sh\necho evil\n");
       },
       "The signature of the new version does not match."},
      {"plain http url",
       [](SelfUpdate& t) {
         // Neither the address nor the signature text is put to use, because the scheme is refused
         // before the download.
         t.serve_manifest(R"({"version": "0.2.0", "url": "http://127.0.0.1:1/new.bin", "signature": "s"})");
       },
       "The new version must be downloaded over https."},
      {"upper-case scheme",
       [](SelfUpdate& t) {
         // URL rules treat the scheme as case-insensitive, but the check accepts only the
         // lower-case form.
         t.serve_manifest(R"({"version": "0.2.0", "url": "HTTPS://127.0.0.1:1/new.bin", "signature": "s"})");
       },
       "The new version must be downloaded over https."},
      {"no manifest (404)", [](SelfUpdate&) {}, "The check failed: HTTP status client error (404)"},
      {"manifest with a key twice",
       [](SelfUpdate& t) { t.serve_manifest(R"({"version": "0.2.0", "url": "a", "url": "b", "signature": "s"})"); },
       "Invalid version description: duplicate field `url`"},
      {"manifest of four elements", [](SelfUpdate& t) { t.serve_manifest(R"(["0.2.0", "a", "s", "x"])"); },
       "Invalid version description: "},
      {"manifest not UTF-8", [](SelfUpdate& t) { t.serve_manifest("[\"0.2.0\xff\", \"a\", \"s\"]"); },
       "The check failed: "},
      {"download missing",
       [](SelfUpdate& t) {
         // The manifest is served and names a newer version, so the 404 comes from the second
         // request and is reported as a failed download, not a failed check.
         t.offer("0.2.0", kNewProgram, *key_, "/missing.bin");
       },
       "The download failed: HTTP status client error (404)"},
      {"server not trusted by the built-in roots",
       [](SelfUpdate& t) {
         // The offer itself is valid; without the override only the embedded roots remain, and the
         // connection for the manifest already fails.
         t.offer("0.2.0", kNewProgram, *key_);
         t.settings_.roots_override.clear();
       },
       "The check failed: "},
      {"redirect to plain http",
       [](SelfUpdate& t) {
         // Here the manifest request is the one redirected, so the client must refuse before any
         // manifest is read.
         t.offer("0.2.0", kNewProgram, *key_);
         t.settings_.manifest_url = server_->url("/redirect/http://127.0.0.1:1/downloads/lumivane-vesk-update.json");
       },
       "The check failed: "},
  };
  for (const auto& c : cases) {
    // The framework has already called SetUp once; calling it again gives each case an empty
    // served folder, the old program, a new state and default settings. The install folder itself
    // is not emptied, only the program file is rewritten.
    SetUp();
    c.arrange(*this);
    check_for_update(*state_, settings_);
    // EXPECT rather than ASSERT lets the remaining cases run after a failure; `what` tells them
    // apart.
    EXPECT_TRUE(status().starts_with(c.status_prefix)) << c.what << ": " << status();
    EXPECT_FALSE(state_->restart_requested()) << c.what;
    EXPECT_EQ(installed(), kOldProgram) << c.what;
    EXPECT_FALSE(staged_file_exists()) << c.what;
  }
}

TEST_F(SelfUpdate, FailedReplacementRemovesTheStagedFile) {
  // A valid offer, so the check passes verification and staging and fails only at the replacement.
  offer("0.2.0", kNewProgram, *key_);
  // A folder where the program's file should be: the rename over it fails.
  settings_.executable = install_ / "program-folder";
  // The target's parent is still install_, so the staged file would appear where
  // staged_file_exists looks.
  std::filesystem::create_directories(settings_.executable / "inside");
  check_for_update(*state_, settings_);
  EXPECT_TRUE(status().starts_with("Replacing the program failed: ")) << status();
  EXPECT_FALSE(state_->restart_requested());
  EXPECT_FALSE(staged_file_exists());
}

TEST_F(SelfUpdate, StagingDoesNotFollowALinkPlantedAtItsName) {
  offer("0.2.0", kNewProgram, *key_);
  write_text(install_ / "victim", "keep me");
  // The staging name is fixed, so something may already lie there. If staging wrote through this
  // link, "victim" would receive the new program's bytes.
  std::filesystem::create_symlink(install_ / "victim", install_ / "lumivane-vesk-update.exe");
  check_for_update(*state_, settings_);
  // The failure is one of saving, not replacing: staging refuses, and the installed program is
  // never reached.
  EXPECT_TRUE(status().starts_with("Saving failed: ")) << status();
  EXPECT_EQ(read_text(install_ / "victim"), "keep me");
  EXPECT_EQ(installed(), kOldProgram);
  EXPECT_FALSE(state_->restart_requested());
}

TEST_F(SelfUpdate, BodyLimitCutsOrFails) {
  write_text(*served_ / "ten.bin", "0123456789");
  platform::HttpClientOptions options;
  options.trust = platform::TrustMode::kBuiltInRoots;
  options.roots_override = read_text(*certs_ / "ca.pem");
  platform::HttpClient client(options);
  // With `true`, a body of ten bytes under a limit of 4 still succeeds and holds the first four.
  // run_update downloads in this mode and leaves it to the signature to refuse a cut file.
  auto cut = client.request("GET", server_->url("/ten.bin"), {}, std::nullopt, platform::BodyLimit{4, true});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123");
  // The same limit with `false`, as used for the manifest, is an error instead.
  auto refused = client.request("GET", server_->url("/ten.bin"), {}, std::nullopt, platform::BodyLimit{4, false});
  ASSERT_FALSE(refused);
  // A body exactly as long as the limit is not over it: 10 of 10 bytes pass.
  auto exact = client.request("GET", server_->url("/ten.bin"), {}, std::nullopt, platform::BodyLimit{10, false});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body, "0123456789");
}

TEST(UpdateNames, FixedTexts) {
  EXPECT_EQ(update_file_name(), "lumivane-vesk-update.exe");
  // The base has no trailing slash, because the function joins the two parts as they are.
  EXPECT_EQ(update_manifest_url("https://host.example"), "https://host.example/downloads/lumivane-vesk-update.json");
  EXPECT_TRUE(built_in_update_settings().manifest_url.starts_with("https://"));
}

TEST(UpdateNames, EnvironmentCountsOnlyInTestHookBuilds) {
  TempDir dir;
  write_text(dir / "roots.pem", "test roots");
  ::setenv("LUMIVANE_VESK_UPDATE_BASE", "https://127.0.0.1:9", 1);
  ::setenv("LUMIVANE_VESK_UPDATE_KEY", "test key", 1);
  ::setenv("LUMIVANE_VESK_UPDATE_ROOTS", (dir / "roots.pem").c_str(), 1);
  const UpdateSettings s = built_in_update_settings();
  ::unsetenv("LUMIVANE_VESK_UPDATE_BASE");
  ::unsetenv("LUMIVANE_VESK_UPDATE_KEY");
  ::unsetenv("LUMIVANE_VESK_UPDATE_ROOTS");
#ifdef VESK_UPDATE_TEST_HOOKS
  EXPECT_EQ(s.manifest_url, "https://127.0.0.1:9/downloads/lumivane-vesk-update.json");
  EXPECT_EQ(s.public_key, "test key");
  EXPECT_EQ(s.roots_override, "test roots");
#else
  EXPECT_EQ(s.manifest_url, update_manifest_url(VESK_UPDATE_BASE_URL));
  EXPECT_EQ(s.public_key, VESK_UPDATE_PUBLIC_KEY);
  EXPECT_EQ(s.roots_override, "");
#endif
#ifdef VESK_PACKAGED
  EXPECT_TRUE(s.packaged);
#else
  EXPECT_FALSE(s.packaged);
#endif
}

}  // namespace
}  // namespace vesk
