#include "api/port_holder.h"

#include <string>

#include "api/http_server.h"
#include "platform/net/http_client.h"

namespace vesk {

PortHolder holder_of_answer(std::optional<std::string_view> server_header) {
  return server_header && *server_header == kServerHeader ? PortHolder::kVesk : PortHolder::kOtherProgram;
}

PortHolder find_port_holder(std::uint16_t port, std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  // A redirect is judged by its own header; following it could mean judging a different server.
  options.max_redirects = 0;
  const platform::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto answer = client.request("GET", url, {}, std::nullopt,
                               platform::BodyLimit{64 * 1024, true});
  if (!answer) return PortHolder::kNoAnswer;
  auto server = answer->header("Server");
  // An answer without the header counts as another program.
  return holder_of_answer(server ? std::optional<std::string_view>(*server) : std::nullopt);
}

}  // namespace vesk
