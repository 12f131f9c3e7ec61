/*
 * Turns a method, path and optional body into an authenticated request and its answer into a
 * TaxCoreReply. Building the request and checking the response are separate functions without
 * network access, and taxcore_request joins them around one HTTP call. An HTTP error status still
 * comes back as a reply, so callers must look at the status themselves.
 */
#include "audit/taxcore_client.h"

#include <utility>

#include "lib/unicode.h"

namespace vesk {

std::string trim_base_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string cut_reply_body(std::string_view body, std::size_t n) {
  std::string text = lpfr::to_valid_utf8(body);
  // The limit counts characters, so it is converted to a byte offset first; cutting at byte n
  // could split a multi-byte character. The repair comes before it so that the offset is counted
  // in valid text.
  text.resize(lpfr::byte_offset_of_char(text, n));
  return text;
}

SdcRequest build_sdc_request(const TaxCoreClient& client, std::string_view method, std::string_view path,
                             std::optional<std::string_view> body) {
  SdcRequest request;
  request.method = std::string(method);
  request.url = client.base + std::string(path);
  request.headers = {{"TaxCoreAuthenticationToken", client.token},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  if (body) request.body = std::string(*body);
  return request;
}

std::expected<TaxCoreReply, std::string> sdc_reply_from(const platform::HttpResponse& response) {
  if (!lpfr::is_valid_utf8(response.body)) return std::unexpected("the reply body is not valid UTF-8");
  // Checked before the cast, which would wrap silently: 65536 would become status 0.
  if (response.status < 0 || response.status > 0xFFFF)
    return std::unexpected("the server answered with status " + std::to_string(response.status));
  return TaxCoreReply{static_cast<std::uint16_t>(response.status), response.body};
}

std::expected<TaxCoreReply, std::string> taxcore_request(const TaxCoreClient& client, std::string_view method,
                                                         std::string_view path,
                                                         std::optional<std::string_view> body) {
  SdcRequest request = build_sdc_request(client, method, path, body);
  platform::HttpClient http({platform::TrustMode::kSystemStore, kSdcTimeout});
  // Only a view into request.body, so request has to outlive the call. It stays empty when no body
  // was given, which keeps that apart from an empty body.
  std::optional<std::string_view> sent;
  if (request.body) sent = *request.body;
  auto response = http.request(request.method, request.url, request.headers, sent);
  if (!response) return std::unexpected(std::move(response.error()));
  return sdc_reply_from(*response);
}

TaxCoreTransport default_taxcore_transport() {
  return [](const TaxCoreClient& client, std::string_view method, std::string_view path,
            std::optional<std::string_view> body) { return taxcore_request(client, method, path, body); };
}

}  // namespace vesk
