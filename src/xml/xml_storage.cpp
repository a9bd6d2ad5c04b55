/*
 * Arena copies strings into 256 KiB blocks, or into separate buffers when they are large, and the
 * copies stay put until Clear. Interner keeps each distinct string once in its own arena and finds
 * it again through an open-addressed table that stores id + 1 per slot, with 0 marking a free
 * slot. Clear on either keeps the first arena block for reuse.
 */
#include "xml/xml_storage.h"

#include <cstring>

namespace crv::xml {

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  // Strings over a quarter block (65536 bytes) get their own buffer and leave the current block's
  // free space untouched.
  if (s.size() > kBlockSize / 4) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
    std::memcpy(large_.back().get(), s.data(), s.size());
    return {large_.back().get(), s.size()};
  }
  // When a string does not fit, the rest of the current block is abandoned. Earlier views stay
  // valid because blocks are never freed before Clear.
  if (s.size() > left_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    cur_ = blocks_.back().get();
    left_ = kBlockSize;
  }
  char* at = cur_;
  std::memcpy(at, s.data(), s.size());
  cur_ += s.size();
  left_ -= s.size();
  return {at, s.size()};
}

void Arena::Clear() {
  // Views handed out before Clear are no longer valid afterwards.
  if (blocks_.size() > 1) blocks_.resize(1);
  large_.clear();
  cur_ = blocks_.empty() ? nullptr : blocks_.front().get();
  left_ = blocks_.empty() ? 0 : kBlockSize;
}

Interner::Interner() { slots_.assign(64, 0); }

std::uint32_t Interner::Hash(std::string_view s) {
  // 32-bit FNV-1a.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::uint32_t Interner::Intern(std::string_view s) {
  std::uint32_t h = Hash(s);
  std::size_t mask = slots_.size() - 1;
  // The table size is a power of two (64, then doubled), so `& mask` wraps the linear probe.
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = slots_[i];
    if (slot == 0) {
      auto id = static_cast<std::uint32_t>(strings_.size());
      strings_.push_back(arena_.Copy(s));
      hashes_.push_back(h);
      slots_[i] = id + 1;
      // Growing once the table is over half full guarantees that every probe finds a free slot.
      if (strings_.size() * 2 > slots_.size()) Grow();
      return id;
    }
    if (hashes_[slot - 1] == h && strings_[slot - 1] == s) return slot - 1;
  }
}

void Interner::Grow() {
  std::vector<std::uint32_t> slots(slots_.size() * 2, 0);
  std::size_t mask = slots.size() - 1;
  for (std::uint32_t id = 0; id < strings_.size(); ++id) {
    // Rehashing reuses the stored hashes instead of rereading the strings.
    std::size_t i = hashes_[id] & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = id + 1;
  }
  slots_.swap(slots);
}

void Interner::Clear() {
  arena_.Clear();
  strings_.clear();
  hashes_.clear();
  slots_.assign(64, 0);
}

}  // namespace crv::xml
