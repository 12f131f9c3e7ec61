/*
 * A hash table with open addressing over ids numbered in order of insertion. An id's bytes go into
 * one shared buffer, its entry records where they lie, and a slot refers to the entry. Lookup and
 * insertion start at the slot given by the hash's low bits and step onward, wrapping around, until
 * a match or a free slot.
 */
#include "lpfr/id_index.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk {
namespace {

std::uint64_t hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

}  // namespace

std::optional<std::uint32_t> IdIndex::find(std::string_view id) const {
  if (entries_.empty()) return std::nullopt;
  return find(id, hash_of(id));
}

// Needs at least one slot, or the mask would wrap to all ones. The loop ends because insert()
// keeps a quarter of the slots free.
std::optional<std::uint32_t> IdIndex::find(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    const Entry& e = entries_[slot - 1];
    if (e.hash == static_cast<std::uint32_t>(hash) && e.size == id.size() &&
        std::string_view(bytes_).substr(e.at, e.size) == id) {
      return slot - 1;
    }
  }
}

std::uint32_t IdIndex::insert(std::string_view id) {
  const std::uint64_t hash = hash_of(id);
  if (!entries_.empty()) {
    if (auto found = find(id, hash)) return *found;
  }
  if (entries_.size() >= 0xFFFFFFFEu || id.size() > 0xFFFFFFFFu) {
    std::fputs("id index full\n", stderr);
    std::abort();
  }
  // At most three quarters of the slots taken keeps the probes short.
  if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
  const auto number = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back({bytes_.size(), static_cast<std::uint32_t>(id.size()), static_cast<std::uint32_t>(hash)});
  bytes_.append(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = number + 1;
  return number;
}

void IdIndex::grow() {
  // Doubling from 16 keeps the size a power of two, as the masks need. The 13th id triggers the
  // step to 32, since 13 * 4 > 16 * 3.
  std::vector<std::uint32_t> slots(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t n = 0; n < entries_.size(); ++n) {
    const Entry& e = entries_[n];
    std::size_t i = hash_of(std::string_view(bytes_).substr(e.at, e.size)) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = n + 1;
  }
  slots_ = std::move(slots);
}

void IdIndex::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  entries_.clear();
  entries_.shrink_to_fit();
  slots_.clear();
  slots_.shrink_to_fit();
}

std::size_t IdIndex::memory_bytes() const {
  return bytes_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint32_t);
}

}  // namespace vesk
