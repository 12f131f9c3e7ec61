// A compact map from request ids to small numbers, for indexes of files with
// a line per request: the owner keeps one value per number in a vector of
// its own.
//
//   IdIndex index;
//   const std::uint32_t n = index.insert("abc");   // the same number for "abc" ever after
//   if (auto found = index.find("abc")) values[*found] ...
//
// The ids' bytes lie one after another in one buffer; each id costs 16
// bytes of entry and 4 to 8 bytes of hash slot beside its own bytes, and no
// allocation of its own.
#ifndef VESK_LPFR_ID_INDEX_H_
#define VESK_LPFR_ID_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class IdIndex {
 public:
  // The number of `id` (compared byte for byte), none when it was never
  // inserted.
  std::optional<std::uint32_t> find(std::string_view id) const;
  // The number of `id`, a new one (the count so far) when it is new.
  std::uint32_t insert(std::string_view id);

  std::size_t size() const { return entries_.size(); }
  void clear();
  // Bytes held, for the benchmarks' memory figures.
  std::size_t memory_bytes() const;

 private:
  struct Entry {
    std::uint64_t at;     // first byte in bytes_
    std::uint32_t size;
    std::uint32_t hash;   // low bits of the id's hash, checked before the bytes
  };

  std::optional<std::uint32_t> find(std::string_view id, std::uint64_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry number + 1; 0 is free. Size: a power of two
};

}  // namespace vesk

#endif  // VESK_LPFR_ID_INDEX_H_
