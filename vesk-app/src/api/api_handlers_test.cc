#include "api/api_handlers.h"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "audit/signing_hooks.h"
#include "lpfr/sign_test_util.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::FakeElement;
using testing::TempDir;

constexpr const char* kInvoice = R"({"invoiceType":"Normal","transactionType":"Sale",
  "payment":[{"amount":120.0,"paymentType":"Cash"}],
  "items":[{"name":"Хлеб","quantity":1,"labels":["Ђ"],"unitPrice":120.0,"totalAmount":120.0}]})";

std::string times(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// The handlers over one data folder, as the program runs them; a new
// instance on the same folder is the program after a restart.
class Handlers {
 public:
  explicit Handlers(const std::filesystem::path& dir) : dir_(dir), hooks_(audit_signing_hooks(dir)) {
    auto element = std::make_unique<FakeElement>();
    element_ = element.get();
    state_ = std::make_unique<ServiceState>(dir, LockedState{default_config(), "", std::move(element)});
  }
  ApiReply call(std::string method, std::string path, std::map<std::string, std::string> headers = {},
                std::string body = {}) {
    ApiRequest r;
    r.method = std::move(method);
    r.path = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    auto locked = state_->lock();
    return handle_api_v3(*locked, dir_, hooks_, r, path);
  }
  ApiReply invoice(const std::string& request_id) {
    return call("POST", "/api/v3/invoices", {{"requestid", request_id}}, kInvoice);
  }
  int sign_calls() const { return element_->sign_calls; }

 private:
  std::filesystem::path dir_;
  SigningHooks hooks_;
  FakeElement* element_;
  std::unique_ptr<ServiceState> state_;
};

const std::pair<std::string, std::string>* find_header(const ApiReply& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.first == name) return &h;
  }
  return nullptr;
}

// A RequestId the journal and the fence book could not keep as it came is
// refused like one that is too long, before anything is written or signed;
// after such attempts the files still read, also after a restart.
TEST(InvoiceHandler, RequestIdsThatCannotBeKeptAreRefusedBeforeSigning) {
  const struct {
    const char* what;
    std::string id;
    std::string code;  // "" when signed; the echo is then `echo`
    std::string echo = {};
  } cases[] = {
      {"a legacy code page's byte", "rt-\xe8", "2806"},
      {"an overlong '/'", "rt-\xc0\xaf", "2806"},
      {"an overlong three-byte form", "rt-\xe0\x80\xaf", "2806"},
      {"an encoded surrogate", "rt-\xed\xa0\x80", "2806"},
      {"a surrogate pair in CESU-8", "rt-\xed\xa0\xbd\xed\xb2\xa9", "2806"},
      {"beyond U+10FFFF", "rt-\xf4\x90\x80\x80", "2806"},
      {"NUL", std::string("rt-\0x", 5), "2806"},
      {"CR LF", "rt-\r\nX-Injected: 1", "2806"},
      {"LF", "rt-\n1", "2806"},
      {"DEL", "rt-\x7f", "2806"},
      {"ESC", "rt-\x1b[2J", "2806"},
      {"a tab inside", "rt-\t1", "2806"},
      {"C1 CSI", "rt-\xc2\x9b", "2806"},
      {"33 Cyrillic letters", times("ж", 33), "2801"},
      {"32 Cyrillic letters (64 bytes)", times("ж", 32), "", times("ж", 32)},
      {"Latin, a colon and an emoji", "rt-č:1\U0001F600", "", "rt-č:1\U0001F600"},
      {"blanks and a tab around it", " \tрт-1\t ", "", "рт-1"},
  };
  TempDir dir;
  std::vector<std::string> signed_ids;
  {
    Handlers api(dir.path());
    for (const auto& c : cases) {
      const int calls = api.sign_calls();
      const ApiReply r = api.invoice(c.id);
      const auto* echoed = find_header(r, "RequestId");
      if (c.code.empty()) {
        EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
        ASSERT_NE(echoed, nullptr) << c.what;
        EXPECT_EQ(echoed->second, c.echo) << c.what;
        signed_ids.push_back(c.echo);
        continue;
      }
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(nlohmann::json::parse(r.body)["modelState"],
                nlohmann::json::parse(R"([{"errors":[")" + c.code + R"("],"property":""}])"))
          << c.what;
      EXPECT_EQ(echoed, nullptr) << c.what;
      EXPECT_EQ(api.sign_calls(), calls) << c.what;
    }
  }
  // The program started again on the same files.
  Handlers api(dir.path());
  for (const auto& id : signed_ids) {
    const ApiReply found = api.call("GET", "/api/v3/invoices/" + id);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_NE(nlohmann::json::parse(found.body)["invoiceNumber"], nullptr) << id;
    EXPECT_EQ(api.invoice(id).status, 200) << id;  // a replay from the journal
  }
  EXPECT_EQ(api.sign_calls(), 0);
  const ApiReply status = api.call("GET", "/api/v3/status");
  EXPECT_NE(nlohmann::json::parse(status.body)["lastInvoiceNumber"], nullptr);
  EXPECT_EQ(api.invoice("rt-2").status, 200);
  EXPECT_EQ(api.sign_calls(), 1);
}

}  // namespace
}  // namespace vesk
