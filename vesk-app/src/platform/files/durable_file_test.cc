#include "platform/files/durable_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lpfr/temp_dir_test_util.h"

namespace vesk {
namespace {

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

// A read in parts gives the lines, offsets, end and stamp of the whole read.
TEST(DurableFile, ReadInPartsGivesWhatOneReadGives) {
  testing::TempDir dir;
  const std::string long_line(3 << 20, 'x');  // across read blocks
  const std::string texts[] = {
      "", "torn", "\n", "a\n", "a\n\nb\n", "a\nb\ntorn", "\n\n\n\n\n\n\n\n\n\n",
      "one\n" + long_line + "\nthree\n" + long_line + "\ntorn" + long_line,
  };
  for (const auto& text : texts) {
    testing::write_text(dir / "f", text);
    Lines whole;
    auto one = scan_complete_lines(dir / "f", [&](std::string_view line, std::uint64_t at) {
      whole.emplace_back(at, std::string(line));
      return true;
    });
    ASSERT_TRUE(one);
    for (unsigned parts : {1u, 2u, 3u, 8u, 40u}) {
      std::mutex mu;
      std::vector<Lines> by_part(parts);
      auto many = scan_complete_lines_in_parts(dir / "f", parts, [&](unsigned p, std::string_view line,
                                                                      std::uint64_t at) {
        std::lock_guard lock(mu);
        by_part.at(p).emplace_back(at, std::string(line));
        return true;
      });
      ASSERT_TRUE(many);
      Lines joined;
      for (const auto& part : by_part) joined.insert(joined.end(), part.begin(), part.end());
      EXPECT_EQ(joined, whole) << parts << " parts of " << text.substr(0, 12);
      EXPECT_EQ(many->complete_end, one->complete_end) << parts;
      EXPECT_EQ(many->stamp, one->stamp) << parts;
    }
  }
  auto missing = scan_complete_lines_in_parts(dir / "missing", 4, [](unsigned, std::string_view, std::uint64_t) {
    return true;
  });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->stamp, std::nullopt);
  EXPECT_FALSE(scan_complete_lines_in_parts(dir.path(), 4, [](unsigned, std::string_view, std::uint64_t) {
    return true;
  }));  // a folder cannot be read
}

}  // namespace
}  // namespace vesk
