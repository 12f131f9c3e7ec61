/*
 * Checks the audit record kept for each invoice and the flag that wakes the audit thread. The
 * record tests feed one fixed request and a result with a chosen time and number, then look at the
 * JSON value or at the file under audit/unsealed. The wake test uses the process-wide flag, so it
 * needs that flag to be clear when it starts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audit/audit_data.h"
#include "audit/audit_wake.h"
#include "base/error_log.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The QR code is filled in on purpose: a null in the record then shows that it was dropped and not
// merely absent.
lpfr::InvoiceResult result_at(std::string sdc, std::string number) {
  lpfr::InvoiceResult r;
  r.sdcDateTime = std::move(sdc);
  r.invoiceNumber = std::move(number);
  r.verificationQRCode = "R0lGODlh";
  r.journal = "text\r\n";
  r.mrc = "LV-0001-vesk-x";
  return r;
}

// Amounts are in ten-thousandths: 628500 is written as 62.85, and two of them make 1257000,
// written as 125.7.
lpfr::InvoiceRequest plain_request() {
  lpfr::InvoiceRequest r;
  r.items = {{std::nullopt, "x", 2, {"Ђ"}, 628500, 1257000}};
  r.payment = {{1000000, lpfr::PaymentType::Cash}};
  return r;
}

TEST(AuditData, RecordForm) {
  struct Case {
    std::string sdc;
    std::string kept;
  };
  // A time with an offset becomes UTC without its fraction: 10:15:30 at +01:00 is 09:15:30Z, and
  // at -02:00 it is 12:15:30Z. A time in the other form is kept as it stands.
  const Case cases[] = {
      {"2024-03-01T10:15:30+01:00", "2024-03-01T09:15:30Z"},
      {"2024-03-01T10:15:30.999-02:00", "2024-03-01T12:15:30Z"},
      {"06.05.2024. 10:11:12", "06.05.2024. 10:11:12"},
  };
  for (const auto& c : cases) {
    auto v = audit_data_value(plain_request(), result_at(c.sdc, "A-A-1"));
    EXPECT_EQ(v["result"]["sdcDateTime"], c.kept);
    EXPECT_TRUE(v["result"]["verificationQRCode"].is_null());
    EXPECT_EQ(v["result"]["journal"], "text\r\n");
    EXPECT_EQ(v["result"]["mrc"], "LV-0001-vesk-x");
    EXPECT_TRUE(v["request"]["buyerId"].is_null());
    EXPECT_EQ(v["request"]["options"], (nlohmann::json{{"omitQRCodeGen", "0"}, {"omitTextualRepresentation", "0"}}));
  }
}

TEST(AuditData, KeptUnderTheInvoiceNumber) {
  TempDir dir;
  keep_audit_data(dir.path(), plain_request(), result_at("2024-03-01T10:15:30+01:00", "A-A-7"));
  const std::string text = read_text(dir / "audit" / "unsealed" / "A-A-7.json");
  EXPECT_TRUE(text.starts_with(R"({"request":{"buyerCostCenterId":null,"buyerId":null,)")) << text;
  EXPECT_NE(text.find(R"("items":[{"gtin":null,"labels":["Ђ"],"name":"x","quantity":2.0,"totalAmount":125.7,)"
                      R"("unitPrice":62.85}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("payment":[{"amount":100.0,"paymentType":1}])"), std::string::npos);
  EXPECT_NE(text.find(R"("sdcDateTime":"2024-03-01T09:15:30Z")"), std::string::npos);
  // No input string holds a space, so one found here would come from the formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);

  // No invoice number text: unknown.json, a second one replaces the first.
  keep_audit_data(dir.path(), plain_request(), result_at("first", ""));
  keep_audit_data(dir.path(), plain_request(), result_at("second", ""));
  EXPECT_NE(read_text(dir / "audit" / "unsealed" / "unknown.json").find(R"("sdcDateTime":"second")"),
            std::string::npos);
}

TEST(AuditData, FailureIsOnlyLogged) {
  TempDir dir;
  TempDir logs;
  set_log_directory(logs.path());
  // A plain file takes the folder's name, so the folder cannot be created and the keeping fails.
  write_text(dir / "audit", "a file where the folder should be");
  keep_audit_data(dir.path(), plain_request(), result_at("2024-03-01T10:15:30+01:00", "A-A-8"));
  const std::string logged = collect_error_logs();
  // The log directory is a global setting, so it is reset before the logs folder is removed at the
  // end of the test.
  set_log_directory(std::nullopt);
  EXPECT_NE(logged.find("audit: could not keep the audit data: "), std::string::npos) << logged;
}

TEST(AuditWake, WakeIsOnePendingFlag) {
  EXPECT_FALSE(wait_audit_wake(std::chrono::milliseconds(1)));
  wake_audit();
  wake_audit();
  // A timeout of zero is enough because the flag is looked at before any waiting.
  EXPECT_TRUE(wait_audit_wake(std::chrono::milliseconds(0)));   // both wake-ups: one cycle
  EXPECT_FALSE(wait_audit_wake(std::chrono::milliseconds(1)));
  std::thread waker([] { wake_audit(); });
  // Passes whether the thread sets the flag before or during the wait; the five minutes are only
  // an upper bound.
  EXPECT_TRUE(wait_audit_wake(std::chrono::minutes(5)));
  waker.join();
}

}  // namespace
}  // namespace vesk
