// The indexed journal and fence book against a fresh read of their files:
// after their own appends, and after the files are torn, damaged, mended,
// replaced, cut or written by another process that is killed mid-append.
#include "lpfr/journal_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

lpfr::InvoiceResult result_with(int n) {
  lpfr::InvoiceResult r;
  r.requestedBy = "AAAA0000";
  r.sdcDateTime = "2024-05-06T10:11:" + std::to_string(10 + n % 50) + "+02:00";
  r.invoiceNumber = "AAAA0000-AAAA0000-" + std::to_string(n);
  r.totalCounter = static_cast<std::uint32_t>(n);
  r.journal = std::string(static_cast<std::size_t>(n % 7) * 300, 'x') + "\r\n";  // lines of many lengths
  r.messages = "Success";
  return r;
}

// Every answer of the two objects equals the reading functions' answer on
// the files as they are now, for each id (and one never used).
void expect_agrees(InvoiceJournal& journal, FenceBook& fences, const std::filesystem::path& dir,
                   std::vector<std::string> ids, const std::string& when) {
  SCOPED_TRACE(when);
  ids.push_back("never-used");
  auto fresh = load_journal(dir);
  auto count = journal.count();
  auto last_time = journal.last_sdc_date_time();
  if (!fresh) {
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), fresh.error());
    ASSERT_FALSE(last_time);
    EXPECT_EQ(last_time.error(), fresh.error());
  } else {
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, fresh->size());
    ASSERT_TRUE(last_time) << last_time.error();
    EXPECT_EQ(*last_time, fresh->empty() ? std::nullopt : std::optional(fresh->back().result.sdcDateTime));
  }
  EXPECT_EQ(journal.last_invoice_number(), last_invoice_number(dir));
  for (const auto& id : ids) {
    auto cached = journal.find(id);
    auto read = find_journal_record(dir, id);
    ASSERT_EQ(cached.has_value(), read.has_value()) << id;
    if (read) {
      EXPECT_EQ(*cached, *read) << id;
    } else {
      EXPECT_EQ(cached.error(), read.error()) << id;
    }
    auto state = fences.state(id);
    auto book = read_fence_state(dir, id);
    ASSERT_EQ(state.has_value(), book.has_value()) << id;
    if (book) {
      EXPECT_EQ(*state, *book) << id;
    } else {
      EXPECT_EQ(state.error(), book.error()) << id;
    }
  }
}

TEST(JournalFiles, AgreeWithAFreshReadThroughAppendsAndChangesByHand) {
  TempDir dir;
  InvoiceJournal journal(dir.path());
  FenceBook fences(dir.path());
  std::vector<std::string> ids = {"", "a", "b", "a:b"};
  expect_agrees(journal, fences, dir.path(), ids, "no files yet");

  // Enough ids to grow the index several times; some journaled twice, the
  // later record winning; marks of every kind.
  for (int n = 1; n <= 600; ++n) {
    const std::string id = n % 5 == 0 ? "" : n % 7 == 0 ? "a" : "id-" + std::to_string(n);
    if (n < 40) ids.push_back(id);
    ASSERT_TRUE(fences.append(n % 11 == 0 ? FenceMark::Fence : FenceMark::Sign, id));
    if (n % 3 == 0) {
      ASSERT_TRUE(fences.append(FenceMark::Abort, id));
    }
    ASSERT_TRUE(journal.append(id, result_with(n)));
  }
  ids.push_back("id-599");
  expect_agrees(journal, fences, dir.path(), ids, "after appends");
  const std::string journal_text = read_text(dir / "invoices.jsonl");
  const std::string book_text = read_text(dir / "fenced.txt");

  // A torn tail left by a process stopped mid-write: invisible, then cut
  // by the next append, which lands right after the last complete line.
  std::ofstream(dir / "invoices.jsonl", std::ios::app | std::ios::binary) << R"({"request_id":"torn","res)";
  std::ofstream(dir / "fenced.txt", std::ios::app | std::ios::binary) << "sign:torn";
  expect_agrees(journal, fences, dir.path(), ids, "torn tails");
  ASSERT_TRUE(journal.append("after-torn", result_with(601)));
  ASSERT_TRUE(fences.append(FenceMark::Sign, "after-torn"));
  ids.push_back("after-torn");
  EXPECT_EQ(read_text(dir / "invoices.jsonl"), journal_text + journal_line("after-torn", result_with(601)) + "\n");
  EXPECT_EQ(read_text(dir / "fenced.txt"), book_text + fence_line(FenceMark::Sign, "after-torn") + "\n");
  expect_agrees(journal, fences, dir.path(), ids, "appended after torn tails");

  // A damaged line in the middle fails every reader; appending still works
  // and the damage stays until the line is mended.
  const std::string good_journal = read_text(dir / "invoices.jsonl");
  const std::string good_book = read_text(dir / "fenced.txt");
  write_text(dir / "invoices.jsonl", journal_line("x", result_with(1)) + "\n{\"request_id\":1}\n" + good_journal);
  write_text(dir / "fenced.txt", "sign:x:0000000000000000\n" + good_book);
  expect_agrees(journal, fences, dir.path(), ids, "damaged lines");
  EXPECT_FALSE(journal.count());
  EXPECT_EQ(fences.state("a").error(), "fenced.txt: a damaged record; settle it from the card's audit data");
  ASSERT_TRUE(journal.append("while-damaged", result_with(602)));
  ASSERT_TRUE(fences.append(FenceMark::Sign, "while-damaged"));
  ids.push_back("while-damaged");
  expect_agrees(journal, fences, dir.path(), ids, "appended while damaged");
  write_text(dir / "invoices.jsonl", good_journal + journal_line("while-damaged", result_with(602)) + "\n");
  write_text(dir / "fenced.txt", good_book);
  expect_agrees(journal, fences, dir.path(), ids, "mended");
  EXPECT_EQ(journal.find("while-damaged").value()->invoiceNumber, "AAAA0000-AAAA0000-602");

  // Replaced by another file of the very same size (a restore): only the
  // file's identity tells them apart.
  std::string other = read_text(dir / "invoices.jsonl");
  for (std::size_t at = 0; (at = other.find("\"request_id\":\"id-", at)) != std::string::npos; ++at) {
    other[at + 14] = 'I';  // "id-N" becomes "Id-N"
  }
  write_text(dir / "restored.jsonl", other);
  std::filesystem::rename(dir / "restored.jsonl", dir / "invoices.jsonl");
  ids.push_back("Id-599");
  expect_agrees(journal, fences, dir.path(), ids, "replaced");
  EXPECT_EQ(journal.find("id-599").value(), std::nullopt);

  // Cut back by hand, then removed.
  std::filesystem::resize_file(dir / "invoices.jsonl", other.find('\n') + 1);
  std::filesystem::resize_file(dir / "fenced.txt", good_book.find('\n') + 1);
  expect_agrees(journal, fences, dir.path(), ids, "cut to one line");
  ASSERT_TRUE(journal.append("b", result_with(603)));
  expect_agrees(journal, fences, dir.path(), ids, "appended after the cut");
  std::filesystem::remove(dir / "invoices.jsonl");
  std::filesystem::remove(dir / "fenced.txt");
  expect_agrees(journal, fences, dir.path(), ids, "removed");
  EXPECT_EQ(journal.count().value(), 0u);
}

// A journal large enough to be indexed by several threads: the records of
// every piece, the last record of an id whose lines lie in different
// pieces, and of two damaged lines the first in file order.
TEST(JournalFiles, LargeJournalIndexedInPiecesAgrees) {
  TempDir dir;
  std::string text;
  std::vector<std::string> lines;
  for (int n = 1; text.size() < (72u << 20); ++n) {
    lpfr::InvoiceResult r = result_with(n);
    r.journal = std::string(16000, static_cast<char>('a' + n % 26));
    lines.push_back(journal_line(n % 1000 == 0 ? "again" : "id-" + std::to_string(n), r));
    text += lines.back() + "\n";
  }
  write_text(dir / "invoices.jsonl", text + lines.front().substr(0, 100));  // and a torn tail
  InvoiceJournal journal(dir.path());
  FenceBook fences(dir.path());
  const std::vector<std::string> ids = {"id-1", "id-2345", "again", "id-" + std::to_string(lines.size() - 1)};
  expect_agrees(journal, fences, dir.path(), ids, "large");
  EXPECT_EQ(journal.count().value(), lines.size());
  ASSERT_TRUE(journal.append("after", result_with(7)));
  EXPECT_EQ(read_text(dir / "invoices.jsonl"), text + journal_line("after", result_with(7)) + "\n");
  expect_agrees(journal, fences, dir.path(), {"after", "again"}, "appended to the large one");

  std::string damaged = text;
  const std::size_t late = damaged.find("\"request_id\":\"id-" + std::to_string(lines.size() * 7 / 8));
  const std::size_t early = damaged.find("\"request_id\":\"id-" + std::to_string(lines.size() / 2));
  damaged[late - 1] = '[';   // another error text than the early one's
  damaged[early + 1] = 'X';  // "Xequest_id"
  write_text(dir / "invoices.jsonl", damaged);
  expect_agrees(journal, fences, dir.path(), {"again"}, "damaged in two pieces");
  EXPECT_NE(journal.count().error().find("missing field `request_id`"), std::string::npos);
}

TEST(JournalFiles, FailedAppendsLeaveTheIndexAsTheFileIs) {
  TempDir dir;
  InvoiceJournal journal(dir.path());
  FenceBook fences(dir.path());
  ASSERT_TRUE(journal.append("a", result_with(1)));
  ASSERT_TRUE(fences.append(FenceMark::Sign, "a"));
  // A file that takes the bytes but cannot be flushed.
  std::filesystem::rename(dir / "invoices.jsonl", dir / "kept.jsonl");
  std::filesystem::rename(dir / "fenced.txt", dir / "kept.txt");
  std::filesystem::create_symlink("/dev/null", dir / "invoices.jsonl");
  std::filesystem::create_symlink("/dev/null", dir / "fenced.txt");
  EXPECT_FALSE(journal.append("b", result_with(2)));
  EXPECT_FALSE(fences.append(FenceMark::Sign, "b"));
  expect_agrees(journal, fences, dir.path(), {"a", "b"}, "unflushable");
  std::filesystem::remove(dir / "invoices.jsonl");
  std::filesystem::remove(dir / "fenced.txt");
  std::filesystem::rename(dir / "kept.jsonl", dir / "invoices.jsonl");
  std::filesystem::rename(dir / "kept.txt", dir / "fenced.txt");
  expect_agrees(journal, fences, dir.path(), {"a", "b"}, "put back");
  EXPECT_EQ(journal.count().value(), 1u);

  // A folder where the journal should be: unreadable, not appendable.
  std::filesystem::remove(dir / "invoices.jsonl");
  std::filesystem::create_directory(dir / "invoices.jsonl");
  EXPECT_FALSE(journal.append("c", result_with(3)));
  expect_agrees(journal, fences, dir.path(), {"a", "c"}, "a folder");
}

// Another process appends through its own objects and is killed at random
// moments, some of them inside a write or a flush; the objects of this
// process, opened before, and new ones agree with a fresh read after every
// kill, and appends go on correctly from where the killed one stopped.
TEST(JournalFiles, AgreeAfterAnotherProcessIsKilledMidAppend) {
  TempDir dir;
  InvoiceJournal journal(dir.path());
  FenceBook fences(dir.path());
  std::vector<std::string> ids;
  std::mt19937 rng(20261226);
  for (int run = 0; run < 30; ++run) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InvoiceJournal theirs(dir.path());
      FenceBook their_fences(dir.path());
      for (int n = 0;; ++n) {
        const std::string id = "r" + std::to_string(run) + "-" + std::to_string(n % 50);
        if (!their_fences.append(FenceMark::Sign, id)) std::_Exit(3);
        if (!theirs.append(id, result_with(run * 1000 + n))) std::_Exit(4);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    for (int n = 0; n < 50; n += 7) ids.push_back("r" + std::to_string(run) + "-" + std::to_string(n));
    if (run % 4 == 3) {  // now and then a power cut: half a line behind
      const char* file = run % 8 == 3 ? "invoices.jsonl" : "fenced.txt";
      std::ofstream(dir / file, std::ios::app | std::ios::binary) << "{\"request_id\":\"half";
    }

    expect_agrees(journal, fences, dir.path(), ids, "kill " + std::to_string(run));
    ASSERT_TRUE(journal.append("mine-" + std::to_string(run), result_with(run)));
    ASSERT_TRUE(fences.append(FenceMark::Abort, "mine-" + std::to_string(run)));
    ids.push_back("mine-" + std::to_string(run));
    InvoiceJournal fresh(dir.path());
    FenceBook fresh_fences(dir.path());
    expect_agrees(fresh, fresh_fences, dir.path(), ids, "new objects after kill " + std::to_string(run));
    expect_agrees(journal, fences, dir.path(), ids, "after my append " + std::to_string(run));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(journal.count().value(), 30u);
}

}  // namespace
}  // namespace vesk
