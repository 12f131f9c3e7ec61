#include "lpfr/journal.h"

#include <gtest/gtest.h>

#include "lib/invoice_result_json.h"
#include "lib/json_write.h"
#include "lpfr/journal_files.h"
#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

lpfr::InvoiceResult result_with(std::string number, std::string sdc = "2024-05-06T10:11:12+02:00") {
  lpfr::InvoiceResult r;
  r.requestedBy = "AAAA0000";
  r.sdcDateTime = std::move(sdc);
  r.invoiceCounter = "1/1ПП";
  r.invoiceCounterExtension = "ПП";
  r.invoiceNumber = std::move(number);
  r.taxItems = {{0, "Ђ", 1.6667, 20, "О-ПДВ"}};
  r.journal = "====\r\n\"quoted\"\r\n";
  r.messages = "Success";
  r.totalAmount = 10;
  r.mrc = "";
  return r;
}

TEST(Journal, LineFormAndRoundTrip) {
  TempDir dir;
  const auto r = result_with("A-A-1");
  ASSERT_TRUE(append_journal_record(dir.path(), "id-1", r));
  const std::string text = read_text(dir / "invoices.jsonl");
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(text.starts_with(R"({"request_id":"id-1","result":{"requestedBy":"AAAA0000","sdcDateTime":)"));
  EXPECT_NE(text.find(R"("journal":"====\r\n\"quoted\"\r\n","messages")"), std::string::npos);
  EXPECT_NE(text.find(R"("verificationQRCode":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("totalAmount":10.0,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("mrc":""}})" "\n"));
  auto loaded = load_journal(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<Stored>{{"id-1", r}}));
}

TEST(Journal, TornLastLineIsInvisibleAndCutByTheNextAppend) {
  TempDir dir;
  const std::string first = journal_line("a", result_with("N-1"));
  const std::string second = journal_line("b", result_with("N-2"));
  write_text(dir / "invoices.jsonl", first + "\n" + second.substr(0, second.size() / 2));
  auto loaded = load_journal(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(last_invoice_number(dir.path()), "N-1");

  ASSERT_TRUE(append_journal_record(dir.path(), "c", result_with("N-3")));
  EXPECT_EQ(read_text(dir / "invoices.jsonl"), first + "\n" + journal_line("c", result_with("N-3")) + "\n");

  // Only a torn line, no line feed at all: cut to empty first.
  write_text(dir / "fenced.txt", "sign:x:0123");
  ASSERT_TRUE(append_line_durably(dir.path(), "fenced.txt", "L"));
  EXPECT_EQ(read_text(dir / "fenced.txt"), "L\n");
}

TEST(Journal, ReadCompleteLines) {
  TempDir dir;
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"torn", {}},
      {"a\n", {"a"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\nb\ntorn", {"a", "b"}},
      {"\n", {""}},
      {std::string(3 << 20, 'x') + "\n" + "y\n", {std::string(3 << 20, 'x'), "y"}},  // across read blocks
  };
  for (const auto& c : cases) {
    write_text(dir / "f", c.text);
    auto lines = read_complete_lines(dir / "f");
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.lines) << c.text.substr(0, 20);
  }
  EXPECT_EQ(read_complete_lines(dir / "missing").value(), std::vector<std::string>{});
  EXPECT_FALSE(read_complete_lines(dir.path()));  // a folder cannot be read
}

TEST(Journal, LineReaderForms) {
  const auto r = result_with("N");
  const std::string record = lpfr::write_json(lpfr::invoice_result_to_record(r));
  struct Case {
    std::string line;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"request_id":"x","result":)" + record + "}", true, ""},
      {R"({"result":)" + record + R"(,"request_id":"x"})", true, ""},
      {R"( ["x",)" + record + "]\t\r", true, ""},
      {R"({"request_id":"x","extra":[1,{"a":2}],"result":)" + record + "}", true, ""},
      {R"({"request_id":"x"})", false, "missing field `result`"},
      {R"({"request_id":"x","result":)" + record + R"(,"result":)" + record + "}", false, "duplicate field `result`"},
      {R"(["x"])", false, "struct Stored"},
      {"", false, ""},
      {R"({"request_id":"x","result":)" + record + "} 1", false, ""},
  };
  for (const auto& c : cases) {
    auto stored = parse_journal_line(c.line);
    EXPECT_EQ(stored.has_value(), c.ok) << c.line.substr(0, 60);
    if (stored) {
      EXPECT_EQ(stored->request_id, "x");
      EXPECT_EQ(stored->result, r);
    } else {
      EXPECT_NE(stored.error().find(c.error_part), std::string::npos) << stored.error();
      EXPECT_NE(stored.error().find("at line 1 column"), std::string::npos) << stored.error();
    }
  }
}

TEST(Journal, BadLineFailsEveryReaderButNotAppending) {
  TempDir dir;
  const std::string a = journal_line("a", result_with("N-1"));
  write_text(dir / "invoices.jsonl", a + "\n\n" + a + "\n");  // an empty line between records
  EXPECT_FALSE(load_journal(dir.path()));
  EXPECT_FALSE(find_journal_record(dir.path(), "a"));
  EXPECT_FALSE(last_journal_record(dir.path()));
  EXPECT_EQ(last_invoice_number(dir.path()), std::nullopt);
  EXPECT_TRUE(append_journal_record(dir.path(), "b", result_with("N-2")));
}

TEST(Journal, FindGivesTheLastRecordOfTheId) {
  TempDir dir;
  EXPECT_EQ(find_journal_record(dir.path(), "a").value(), std::nullopt);  // no journal yet
  EXPECT_EQ(last_invoice_number(dir.path()), std::nullopt);
  ASSERT_TRUE(append_journal_record(dir.path(), "a", result_with("N-1")));
  ASSERT_TRUE(append_journal_record(dir.path(), "", result_with("N-2")));
  ASSERT_TRUE(append_journal_record(dir.path(), "a", result_with("N-3")));
  ASSERT_TRUE(append_journal_record(dir.path(), "b", result_with("N-4")));
  EXPECT_EQ(find_journal_record(dir.path(), "a").value()->invoiceNumber, "N-3");
  EXPECT_EQ(find_journal_record(dir.path(), "A").value(), std::nullopt);  // byte for byte
  EXPECT_EQ(last_invoice_number(dir.path()), "N-4");
  EXPECT_EQ(load_journal(dir.path()).value().size(), 4u);
}

TEST(FenceBook, StatesOfAnId) {
  const auto line = [](std::string_view mark, std::string_view id) {
    const std::string head = std::string(mark) + ":" + std::string(id);
    return head + ":" + mark_checksum(head) + "\n";
  };
  struct Case {
    std::string book;
    FenceState want;
  };
  const Case cases[] = {
      {"", {0, false}},
      {line("sign", "x"), {1, false}},
      {line("sign", "x") + line("abort", "x"), {0, false}},
      {line("sign", "x") + line("abort", "x") + line("fence", "x"), {0, true}},
      {line("sign", "x") + line("sign", "x"), {2, false}},
      {line("sign", "y") + line("fence", "y") + line("abort", "x"), {-1, false}},
      {line("sign", "x") + "sign:torn", {1, false}},  // a torn last line is not read
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / "fenced.txt", c.book);
    auto state = read_fence_state(dir.path(), "x");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, c.want) << c.book;
  }
}

TEST(FenceBook, DamagedLineBlocksEveryId) {
  const std::string good_head = "sign:x";
  const std::string check = mark_checksum(good_head);
  std::string upper = check;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string damaged[] = {
      "sign:x:" + upper,
      "Sign:x:" + mark_checksum("Sign:x"),
      "sign:x:" + check + "0",
      "sign:y:" + check,
      "signx" + check,
      "",
      "other:x:" + mark_checksum("other:x"),
      std::string("sign:\xff:") + mark_checksum("sign:\xff"),
  };
  for (const auto& bad : damaged) {
    TempDir dir;
    write_text(dir / "fenced.txt", bad + "\n" + good_head + ":" + check + "\n");
    for (const char* id : {"x", "other"}) {
      auto state = read_fence_state(dir.path(), id);
      ASSERT_FALSE(state) << bad;
      EXPECT_EQ(state.error(), "fenced.txt: a damaged record; settle it from the card's audit data");
    }
  }
}

TEST(FenceBook, MarksAreAppendedAndReadBack) {
  TempDir parent;
  const auto dir = parent / "data";
  EXPECT_EQ(read_fence_state(dir, "a:b").value(), (FenceState{0, false}));
  ASSERT_TRUE(append_fence_mark(dir, FenceMark::Sign, "a:b"));  // creates folder and file
  ASSERT_TRUE(append_fence_mark(dir, FenceMark::Sign, "a"));
  ASSERT_TRUE(append_fence_mark(dir, FenceMark::Fence, "a:b"));
  EXPECT_EQ(read_text(dir / "fenced.txt"),
            "sign:a:b:" + mark_checksum("sign:a:b") + "\nsign:a:" + mark_checksum("sign:a") + "\nfence:a:b:" +
                mark_checksum("fence:a:b") + "\n");
  EXPECT_EQ(read_fence_state(dir, "a:b").value(), (FenceState{1, true}));
  EXPECT_EQ(read_fence_state(dir, "a").value(), (FenceState{1, false}));
  EXPECT_EQ(mark_checksum("sign:a").size(), 16u);
  EXPECT_EQ(mark_checksum(""), "e3b0c44298fc1c14");  // SHA-256 of nothing
  EXPECT_EQ(unsettled_request_error("r1"),
            "request r1 may have been signed but its receipt is not on record; settle it from the card's audit "
            "data");
}

TEST(FenceBook, UnwritablePlaceGivesFileError) {
  TempDir dir;
  write_text(dir / "file", "x");
  auto appended = append_fence_mark(dir / "file", FenceMark::Sign, "x");  // the data directory is a file
  ASSERT_FALSE(appended);
  auto journaled = append_journal_record(dir / "file" / "deeper", "x", result_with("N"));
  ASSERT_FALSE(journaled);
  std::filesystem::create_directories(dir / "fenced.txt");  // the book is a folder
  EXPECT_FALSE(read_fence_state(dir.path(), "x"));
}

// No line the program appends may fail its own reader: an id either file
// could not keep as it came is refused before anything is written, by every
// way of appending; a text of a receipt that is not UTF-8 is written as
// U+FFFD and the journal still reads.
TEST(Journal, NoAppendWritesALineItsReaderRefuses) {
  const std::string refused[] = {
      "rt-\xe8", "rt-\xc0\xaf", "rt-\xed\xa0\x80", std::string("rt-\0", 4), "rt-\n1", "rt-\r", "a\tb", "rt-\x7f",
      "rt-\xc2\x9b",
  };
  TempDir dir;
  InvoiceJournal journal(dir.path());
  FenceBook fences(dir.path());
  for (const auto& id : refused) {
    EXPECT_FALSE(is_storable_request_id(id)) << id;
    auto a = append_journal_record(dir.path(), id, result_with("N-1"));
    auto b = journal.append(id, result_with("N-1"));
    auto c = append_fence_mark(dir.path(), FenceMark::Sign, id);
    auto d = fences.append(FenceMark::Fence, id);
    ASSERT_FALSE(a || b || c || d) << id;
    EXPECT_EQ(b.error(), "invoices.jsonl: a request id that is not UTF-8 text or holds a control character is not recorded");
    EXPECT_EQ(d.error(), "fenced.txt: a request id that is not UTF-8 text or holds a control character is not recorded");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "invoices.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir / "fenced.txt"));

  // Ids that are kept: UTF-8 of any script, a colon, 32 Cyrillic letters.
  std::string cyrillic;
  for (int k = 0; k < 32; ++k) cyrillic += "ж";
  auto odd = result_with("N-2");
  odd.businessName = "Radnja \xe8";  // from the card, as bytes of a legacy code page
  for (const std::string& id : {std::string("rt-č:1"), cyrillic, std::string("\U0001F600")}) {
    ASSERT_TRUE(journal.append(id, odd)) << id;
    ASSERT_TRUE(fences.append(FenceMark::Sign, id)) << id;
  }
  // A fresh read of both files, as after a restart.
  auto loaded = load_journal(dir.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[1].request_id, cyrillic);
  EXPECT_EQ((*loaded)[1].result.businessName, "Radnja \uFFFD");
  auto state = read_fence_state(dir.path(), "rt-č:1");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->balance, 1);
}

}  // namespace
}  // namespace vesk
