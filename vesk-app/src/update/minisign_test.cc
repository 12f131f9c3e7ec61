/*
 * Runs verify_update_signature on signatures made with two generated keys over one small program
 * file, and on altered copies of them. Folder, keys and file are made once for the suite; the
 * tests then alter strings in memory rather than the program file. line_of and replace_line take
 * single lines out of a good signature and put others in, so a case can differ from a valid file
 * in one place. The tests are grouped by outcome: verified, upd.sig_wrong, upd.sig_bad and
 * upd.key_bad.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include "lib/base64.h"
#include "update/update_test_util.h"

namespace vesk {
namespace {

using testing::MinisignKey;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

class UpdateSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new MinisignKey(dir_->path(), "release");
    other_ = new MinisignKey(dir_->path(), "other");
    write_text(*dir_ / "program", "#!/bin/sh\necho new version\n");
  }
  static void TearDownTestSuite() {
    // The keys are deleted before the folder in which they were made.
    delete other_;
    delete key_;
    delete dir_;
  }
  static std::string program() { return read_text(*dir_ / "program"); }

  static TempDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_;
};
TempDir* UpdateSignature::dir_ = nullptr;
MinisignKey* UpdateSignature::key_ = nullptr;
MinisignKey* UpdateSignature::other_ = nullptr;

// `index` counts from 0 and line feeds are kept: "a\nb\n" with index 1 and line "x" gives
// "a\nx\n".
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0; start <= text.size(); ++i) {
    auto lf = text.find('\n', start);
    std::string current = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    out += (i == index ? line : current);
    if (lf == std::string::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

std::string line_of(const std::string& text, int index) {
  std::size_t start = 0;
  // The text must have a line `index`: npos + 1 wraps to 0, and the search would start over at the
  // first line.
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST_F(UpdateSignature, PrehashedSignatureOfTheReleaseKeyVerifies) {
  const std::string sig = key_->sign(*dir_ / "program");
  EXPECT_TRUE(verify_update_signature(program(), sig, key_->public_key()));

  // Carriage returns before the line feeds are dropped; lines after the
  // fourth are not read.
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_update_signature(program(), crlf + "fifth line\n", key_->public_key()));
}

TEST_F(UpdateSignature, RefusesWhatDoesNotMatch) {
  const std::string good = key_->sign(*dir_ / "program");
  const std::string tc_line = line_of(good, 2);
  // These signatures are all well formed, so they pass the shape checks and fail later. The last
  // two cases mix lines of two signatures by the same key over the same file, which breaks only
  // the tie between the comment and the global signature.
  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;
  } cases[] = {
      {"legacy form", program(), key_->sign(*dir_ / "program", /*legacy=*/true)},
      {"another key", program(), other_->sign(*dir_ / "program")},
      {"tampered file", program() + " ", good},
      {"empty file", "", good},
      {"tampered trusted comment", program(), replace_line(good, 2, tc_line + "x")},
      {"trusted comment of another signature", program(),
       replace_line(good, 2, line_of(key_->sign(*dir_ / "program", false, "other comment"), 2))},
      {"global signature of another signature", program(),
       replace_line(good, 3, line_of(key_->sign(*dir_ / "program", false, "other comment"), 3))},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(c.bytes, c.signature, key_->public_key());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ApiError("upd.sig_wrong")) << c.what;
  }
}

TEST_F(UpdateSignature, MalformedSignatureFiles) {
  const std::string good = key_->sign(*dir_ / "program");
  const std::string sig_line = line_of(good, 1);
  // Same size, algorithm bytes "Ex" instead of "ED".
  auto other_algorithm = [&] {
    auto bytes = lpfr::base64_decode(sig_line);
    (*bytes)[1] = 'x';
    return replace_line(good, 1, lpfr::base64_encode(*bytes));
  }();
  // For "three lines", the backward search starts before the final line feed, so the cut drops the
  // whole fourth line. The sizes miss by one: 73 bytes where 74 are needed, and 65 where 64 are.
  struct Case {
    const char* what;
    std::string signature;
  } cases[] = {
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"empty", ""},
      {"signature line not base64", replace_line(good, 1, sig_line + "!")},
      {"signature line too short", replace_line(good, 1, lpfr::base64_encode(std::string(73, 'E')))},
      {"unknown algorithm", other_algorithm},
      {"no trusted comment prefix", replace_line(good, 2, "trusted: x")},
      {"global signature too long", replace_line(good, 3, lpfr::base64_encode(std::string(65, 'a')))},
  };
  for (const auto& c : cases) {
    auto r = verify_update_signature(program(), c.signature, key_->public_key());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ApiError("upd.sig_bad")) << c.what;
  }
}

TEST_F(UpdateSignature, BadBuiltInKey) {
  const std::string sig = key_->sign(*dir_ / "program");
  auto wrong_prefix = *lpfr::base64_decode(key_->public_key());
  wrong_prefix[0] = 'X';
  // The signature is good throughout, so the key alone decides. 41 bytes is one short of 42, while
  // wrong_prefix has the full size and fails on its first byte.
  for (const std::string& key : {std::string(), std::string("not base64"), lpfr::base64_encode(std::string(41, 'E')),
                                 lpfr::base64_encode(wrong_prefix)}) {
    auto r = verify_update_signature(program(), sig, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), ApiError("upd.key_bad")) << key;
  }
}

}  // namespace
}  // namespace vesk
