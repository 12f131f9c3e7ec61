// Helpers of the component tests that run against the virtual TaxCore card
// (tools/virtual_card.py) behind a private pcscd, and against the TaxCore
// stand-in (tools/taxcore_standin.py). The pytest harness sets:
//
//   VESK_TEST_PCSC_SOCKET   the private pcscd's socket
//   VESK_TEST_CARD_CONTROL  the virtual card's control socket
//   VESK_TEST_TAXCORE_URL   the stand-in's https base (its CA trusted
//                           through SSL_CERT_FILE)
//
// Tests skip themselves when their variables are missing.
#ifndef VESK_CARD_VIRTUAL_CARD_TEST_UTIL_H_
#define VESK_CARD_VIRTUAL_CARD_TEST_UTIL_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/net/http_client.h"
#include "platform/card/pcsc.h"

namespace vesk::vcard {

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One JSON line to the virtual card's control socket, one back.
inline nlohmann::json control(const nlohmann::json& request) {
  const char* path = std::getenv("VESK_TEST_CARD_CONTROL");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "control socket " << path;
    return nlohmann::json::object();
  }
  std::string line = request.dump() + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string reply;
  char buffer[4096];
  while (reply.empty() || reply.back() != '\n') {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
  EXPECT_TRUE(value.is_object() && value.value("ok", false)) << request.dump() << " -> " << reply;
  return value;
}

// The command APDUs the card received since the last call (hex).
inline std::vector<std::string> card_log() { return control({{"op", "log"}})["log"]; }

inline std::vector<std::string> readers() {
  auto context = pcsc::Context::establish();
  return context ? (*context)->list_readers() : std::vector<std::string>();
}

// Polls PC/SC until the reader shows (or stops showing) a card.
inline void wait_presence(const std::string& reader, bool present) {
  auto context = pcsc::Context::establish();
  ASSERT_TRUE(context);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*context)->card_present(reader) != present) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reader " << reader;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Puts the TaxCore card back to its start settings and into its reader (the
// second one), and waits until PC/SC shows it. The two reader names, or
// none (a failure is recorded) when the harness does not show two.
inline std::vector<std::string> fresh_card() {
  control({{"op", "reset"}});
  control({{"op", "insert"}});
  std::vector<std::string> names = readers();
  if (names.size() != 2) {
    ADD_FAILURE() << "expected two readers, found " << names.size();
    return {};
  }
  wait_presence(names[1], true);
  return names;
}

// The stand-in's control endpoint: switches as tools/taxcore_standin.py
// lists them.
inline nlohmann::json standin(const nlohmann::json& switches) {
  const char* base = std::getenv("VESK_TEST_TAXCORE_URL");
  platform::HttpClient client({platform::TrustMode::kSystemStore, std::chrono::seconds(10)});
  std::string body = switches.dump();
  auto answer = client.request("POST", std::string(base) + "/_standin/control",
                               {{"Content-Type", "application/json"}}, body);
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error());
  return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
}

// {"requests": [paths], "counts": {"tax-rates": n, "configuration": n}}.
inline nlohmann::json standin_state() {
  const char* base = std::getenv("VESK_TEST_TAXCORE_URL");
  platform::HttpClient client({platform::TrustMode::kSystemStore, std::chrono::seconds(10)});
  auto answer = client.request("GET", std::string(base) + "/_standin/state", {});
  EXPECT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error());
  return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
}

// Tax-rates requests the stand-in answered so far.
inline int standin_fetches() { return standin_state()["counts"]["tax-rates"].get<int>(); }

// Points PC/SC at the private pcscd; false when the harness is absent.
inline bool use_harness(bool with_taxcore) {
  const char* pcsc = std::getenv("VESK_TEST_PCSC_SOCKET");
  if (pcsc == nullptr || std::getenv("VESK_TEST_CARD_CONTROL") == nullptr) return false;
  if (with_taxcore && std::getenv("VESK_TEST_TAXCORE_URL") == nullptr) return false;
  setenv("PCSCLITE_CSOCK_NAME", pcsc, 1);
  return true;
}

}  // namespace vesk::vcard

#endif  // VESK_CARD_VIRTUAL_CARD_TEST_UTIL_H_
