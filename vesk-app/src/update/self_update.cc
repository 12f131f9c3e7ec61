#include "update/self_update.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/unicode.h"
#include "platform/process/environment.h"
#include "platform/process/executable_file.h"
#include "platform/files/file_io.h"
#include "platform/net/http_client.h"
#include "platform/process/process.h"
#include "update/manifest.h"
#include "update/minisign.h"
#include "update/version.h"

#ifndef VESK_UPDATE_BASE_URL
#define VESK_UPDATE_BASE_URL ""
#endif

namespace vesk {
namespace {

constexpr std::chrono::seconds kFirstCheck{30};
constexpr std::chrono::seconds kBetweenChecks{21600};
// 10 MiB for the manifest and, below, 200 MiB for the download.
constexpr std::size_t kManifestLimit = 10'485'760;
constexpr std::size_t kDownloadLimit = 209'715'200;

// Checks may overlap (periodic thread, tray, settings page); they share the
// staging file, so the download and the file work run one at a time.
std::mutex& install_mutex() {
  // A local static is built once, even when two threads arrive together. It orders checks within
  // this process only.
  static std::mutex mu;
  return mu;
}

std::string status_error(const platform::HttpResponse& r, const std::string& url) {
  // Called for status 400 and up, so whatever is below 500 is a client error.
  const char* kind = r.status >= 500 ? "server error" : "client error";
  return "HTTP status " + std::string(kind) + " (" + std::to_string(r.status) + ") for url (" + url + ")";
}

platform::HttpClient update_client(const UpdateSettings& settings) {
  platform::HttpClientOptions options;
  options.trust = platform::TrustMode::kBuiltInRoots;
  options.timeout = std::chrono::seconds(60);
  options.connect_timeout = std::chrono::seconds(30);
  options.max_redirects = 5;
  // A redirect must not take the manifest or the download off TLS.
  options.redirect_protocols = "https";
  options.roots_override = settings.roots_override;
  return platform::HttpClient(options);
}

#ifdef VESK_UPDATE_TEST_HOOKS
std::string env_or(const char* name, std::string fallback) {
  auto value = platform::environment_variable(name);
  // A variable that is set but empty counts as unset.
  return value && !value->empty() ? std::move(*value) : std::move(fallback);
}
#endif

}  // namespace

std::string_view update_file_name() { return "lumivane-vesk-update.exe"; }

std::string update_manifest_url(std::string_view base) {
  return std::string(base) + "/downloads/lumivane-vesk-update.json";
}

UpdateSettings built_in_update_settings() {
  UpdateSettings s;
  s.manifest_url = update_manifest_url(VESK_UPDATE_BASE_URL);
  s.public_key = std::string(update_public_key());
#ifdef VESK_PACKAGED
  s.packaged = true;
#endif
#ifdef VESK_UPDATE_TEST_HOOKS
  s.manifest_url = update_manifest_url(env_or("LUMIVANE_VESK_UPDATE_BASE", VESK_UPDATE_BASE_URL));
  s.public_key = env_or("LUMIVANE_VESK_UPDATE_KEY", s.public_key);
  if (auto roots = platform::environment_variable("LUMIVANE_VESK_UPDATE_ROOTS"); roots && !roots->empty()) {
    if (auto pem = read_file(platform::path_from_utf8(*roots), kManifestLimit)) s.roots_override = std::move(*pem);
  }
#endif
  return s;
}

ApiError run_update(const UpdateSettings& settings) {
  const platform::HttpClient client = update_client(settings);

  auto answer = client.request("GET", settings.manifest_url, {}, std::nullopt, platform::BodyLimit{kManifestLimit, false});
  if (!answer) return api_error_from_http("upd.check_failed", answer.error());
  if (answer->status >= 400) return ApiError("upd.check_failed", status_error(*answer, settings.manifest_url));
  if (!lpfr::is_valid_utf8(answer->body)) return ApiError("upd.check_failed", "the answer's body is not UTF-8 text");

  auto manifest = read_manifest(answer->body);
  if (!manifest) return ApiError("upd.manifest", manifest.error());

  const auto offered = parse_version(manifest->version);
  const auto own = parse_version(VESK_PROGRAM_VERSION);
  if (!offered || !own || !version_is_newer(*offered, *own)) return ApiError("upd.latest");
  if (settings.packaged) return ApiError("upd.packaged", manifest->version);
  if (!manifest->url.starts_with("https://")) return ApiError("upd.https");

  std::lock_guard<std::mutex> one_install(install_mutex());
  // Bytes beyond the limit are not read; the signature then fails on the cut file.
  auto download = client.request("GET", manifest->url, {}, std::nullopt, platform::BodyLimit{kDownloadLimit, true});
  if (!download) return api_error_from_http("upd.download", download.error());
  if (download->status >= 400) return ApiError("upd.download", status_error(*download, manifest->url));

  if (auto verified = verify_update_signature(download->body, manifest->signature, settings.public_key); !verified) {
    return verified.error();
  }

  std::filesystem::path executable = settings.executable;
  if (executable.empty()) {
    auto own_file = platform::own_executable_path();
    if (!own_file) return ApiError("upd.save", own_file.error());
    executable = *own_file;
  }
  // Staged beside the program: the rename is then atomic on one file
  // system, and the folder is as private as the program's file itself.
  const std::filesystem::path staged = executable.parent_path() / update_file_name();
  if (auto written = platform::stage_executable(staged, download->body, executable); !written) {
    return api_error_from_io("upd.save", written.error());
  }
  auto replaced = platform::replace_executable(staged, executable);
  std::error_code ignored;
  std::filesystem::remove(staged, ignored);
  if (!replaced) return api_error_from_io("upd.replace", replaced.error());
  return ApiError("upd.installed", manifest->version);
}

void check_for_update(ServiceState& state, const UpdateSettings& settings) {
  // The lock lasts for this statement only; the language is copied so that run_update can block
  // without holding it.
  const Language language = state.lock()->config.language;
  const ApiError outcome = run_update(settings);
  const std::string text = error_text(outcome, language);
  // Stored before the restart request, so the text is already there when the restart flag is seen.
  state.lock()->update_status = text;
  if (outcome.key == "upd.installed") state.request_restart();
}

void check_for_update(const std::shared_ptr<ServiceState>& state) {
  check_for_update(*state, built_in_update_settings());
}

void run_periodic_update_check(std::shared_ptr<ServiceState> state) {
  std::this_thread::sleep_for(kFirstCheck);
  for (;;) {
    check_for_update(state);
    std::this_thread::sleep_for(kBetweenChecks);
  }
}

}  // namespace vesk
