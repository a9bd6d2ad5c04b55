// Storage for the DOM: records in fixed-size blocks (growing never copies or
// doubles what is already stored), an arena for text, and an interner that
// keeps each distinct name once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace crv::xml {

// A vector of trivially copyable records stored in blocks of 2^kShift.
template <class T, unsigned kShift = 14>
class BlockVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }

  T& push_back(const T& value) {
    if ((size_ & (kBlock - 1)) == 0 && (size_ >> kShift) == blocks_.size())
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    T& slot = (*this)[size_++];
    slot = value;
    return slot;
  }
  void clear() {
    // Keep the first block for the next document; release the rest.
    if (blocks_.size() > 1) blocks_.resize(1);
    size_ = 0;
  }
  std::size_t bytes() const { return blocks_.size() * kBlock * sizeof(T); }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Copies of byte strings that stay where they are until Clear.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  std::string_view Copy(std::string_view s);
  void Clear();

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;  // strings too big to share a block
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

// Distinct strings numbered from 0 in order of first appearance.
class Interner {
 public:
  Interner();
  std::uint32_t Intern(std::string_view s);
  std::string_view Get(std::uint32_t id) const { return strings_[id]; }
  std::size_t size() const { return strings_.size(); }
  void Clear();

 private:
  void Grow();
  static std::uint32_t Hash(std::string_view s);

  Arena arena_;
  std::vector<std::string_view> strings_;
  std::vector<std::uint32_t> hashes_;
  std::vector<std::uint32_t> slots_;  // open addressing: id + 1, 0 = free
};

}  // namespace crv::xml
