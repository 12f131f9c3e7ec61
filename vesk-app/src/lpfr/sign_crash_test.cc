// Signing under SIGKILL: a child process signs invoices with request ids in
// a loop and is killed at random moments, many of them while it is flushing
// a journal or fence line. After every kill the files must still read, and
// at the end no request id may have been signed twice, and every id the
// element counted must be journaled or refused as unsettled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "lpfr/sign_invoice.h"
#include "lpfr/simulator.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::TempDir;

// The simulator, with a durable note of every id it is asked to sign, taken
// before it counts: the notes are a superset of what it counted.
class NotingSimulator final : public SecureElement {
 public:
  explicit NotingSimulator(const std::filesystem::path& dir) : dir_(dir), sim_(dir) {
    sim_.verify_pin(std::string(kSimulatorPin));
  }
  std::string kind() override { return sim_.kind(); }
  bool is_simulator() override { return true; }
  std::string version() override { return sim_.version(); }
  std::optional<TaxCoreCode> pin_state() override { return sim_.pin_state(); }
  TaxCoreCode verify_pin(const std::string& pin) override { return sim_.verify_pin(pin); }
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override { return sim_.taxpayer(); }
  std::expected<std::string, TaxCoreCode> uid() override { return sim_.uid(); }
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override { return sim_.tax_rates(); }
  std::optional<std::string> verification_url_base() override { return std::nullopt; }
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest& input, const lpfr::TaxRateGroup& group,
                                                 const std::string& time) override {
    if (!append_line_durably(dir_, "asked.txt", input.cashier.value_or(""))) std::_Exit(3);
    return sim_.sign(input, group, time);
  }
  std::string mrc() const override { return ""; }
  Card* as_card() override { return nullptr; }

 private:
  std::filesystem::path dir_;
  Simulator sim_;
};

// Fails the test if the flow ever gets as far as signing.
class Tripwire final : public SecureElement {
 public:
  std::string kind() override { return "simulator"; }
  bool is_simulator() override { return true; }
  std::string version() override { return ""; }
  std::optional<TaxCoreCode> pin_state() override { return std::nullopt; }
  TaxCoreCode verify_pin(const std::string&) override { return "0100"; }
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override { return Taxpayer{}; }
  std::expected<std::string, TaxCoreCode> uid() override { return std::string("TRIPWIRE"); }
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override {
    return Simulator("/nonexistent").tax_rates();
  }
  std::optional<std::string> verification_url_base() override { return std::nullopt; }
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest&, const lpfr::TaxRateGroup&,
                                                 const std::string&) override {
    ADD_FAILURE() << "an id was signed again";
    return std::unexpected(TaxCoreCode("2210"));
  }
  std::string mrc() const override { return ""; }
  Card* as_card() override { return nullptr; }
};

lpfr::InvoiceRequest request_for(const std::string& id) {
  lpfr::InvoiceRequest r;
  r.cashier = id;
  r.items = {{std::nullopt, "Хлеб", 1, {"Ђ"}, 628500, 628500}};
  r.payment = {{628500, lpfr::PaymentType::Cash}};
  return r;
}

// Runs in the child until killed: new ids, each third step an id of a few
// steps back (a replay, or an unsettled refusal when its run was killed).
[[noreturn]] void sign_forever(const std::filesystem::path& dir, int first) {
  NotingSimulator element(dir);
  InvoiceJournal journal(dir);  // opened once, as the program does
  FenceBook fences(dir);
  for (int n = first; n < first + 100000; ++n) {
    const int k = (n % 3 == 2) ? n - 2 : n;
    const std::string id = "id-" + std::to_string(k);
    (void)sign_invoice(element, journal, fences, id, request_for(id), {});
  }
  std::_Exit(0);
}

// The system call the process is blocked in, -1 when unknown or running.
long current_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

constexpr long kFsync = 74;  // x86-64

// 0 while the file does not exist.
std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(SignCrash, KilledAtRandomMomentsNeverSignsAnIdTwice) {
  TempDir dir;
  std::mt19937 rng(20240301);
  int kills = 0;
  int kills_in_flush = 0;
  int torn_tails = 0;
  constexpr int kRuns = 240;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) sign_forever(dir.path(), run * 3);

    if (run % 10 == 9) {
      // Now and then the child journals a receipt before it dies, however
      // slow this build is (sanitizers): the end checks need some receipts.
      const std::uintmax_t before = file_size_or_zero(dir / "invoices.jsonl");
      for (int spin = 0; spin < 500000 && file_size_or_zero(dir / "invoices.jsonl") <= before; ++spin) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    } else if (run % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    } else {
      // Wait (bounded) for the child to be inside a flush of a line.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 10000)(rng)));
      for (int spin = 0; spin < 20000 && current_syscall(pid) != kFsync; ++spin) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    if (current_syscall(pid) == kFsync) ++kills_in_flush;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    ++kills;

    // After every kill the journal and the fence book read whole.
    auto journal = load_journal(dir.path());
    ASSERT_TRUE(journal) << journal.error();
    std::set<std::string> ids;
    std::set<std::uint32_t> counters;
    for (const Stored& s : *journal) {
      EXPECT_TRUE(ids.insert(s.request_id).second) << "journaled twice: " << s.request_id;
      EXPECT_TRUE(counters.insert(s.result.totalCounter).second) << "counter reused: " << s.result.totalCounter;
    }
    auto book = read_fence_state(dir.path(), "");
    ASSERT_TRUE(book) << book.error();

    // Now and then a power cut instead: half a line left behind, which the
    // next append must cut away.
    if (run % 8 == 7) {
      const char* file = (run / 8) % 2 ? "invoices.jsonl" : "fenced.txt";
      std::ofstream(dir / file, std::ios::app | std::ios::binary) << "{\"request_id\":\"torn";
      ++torn_tails;
    }
  }
  EXPECT_GE(kills, 200);
  std::printf("kills %d, of them during a flush %d, power cuts simulated %d\n", kills, kills_in_flush, torn_tails);

  // Every id the element was asked to sign was asked once only.
  auto asked = read_complete_lines(dir / "asked.txt");
  ASSERT_TRUE(asked) << asked.error();
  std::map<std::string, int> times;
  for (const auto& id : *asked) ++times[id];
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id << " was signed " << n << " times";

  auto journal = load_journal(dir.path());
  ASSERT_TRUE(journal) << journal.error();
  const SimulatorCounters counted = read_simulator_counters(dir.path());
  EXPECT_LE(journal->size(), std::size_t{counted.sale + counted.refund});
  EXPECT_LE(std::size_t{counted.sale + counted.refund}, asked->size());
  EXPECT_GT(journal->size(), 0u);

  // Each of them is journaled (and replayed) or refused as unsettled; none is
  // signed anew.
  Tripwire tripwire;
  InvoiceJournal journal_index(dir.path());
  FenceBook fences(dir.path());
  int unsettled = 0;
  for (const auto& [id, n] : times) {
    auto again = sign_invoice(tripwire, journal_index, fences, id, request_for(id), {});
    if (again) {
      auto stored = find_journal_record(dir.path(), id);
      ASSERT_TRUE(stored && *stored) << id;
      EXPECT_EQ(*again, **stored) << id;
    } else {
      EXPECT_EQ(again.error().kind, SignError::Kind::Storage) << id;
      EXPECT_EQ(again.error().text, unsettled_request_error(id));
      ++unsettled;
    }
  }
  std::printf("ids asked %zu, journaled %zu, unsettled %d, element counted %u\n", times.size(), journal->size(),
              unsettled, counted.sale + counted.refund);
}

}  // namespace
}  // namespace vesk
