#include "frame/component_base.h"

#include <algorithm>
#include <array>
#include <vector>

#include "frame/component_table.h"

namespace crv::frame {

void ComponentBase::FireEvent(int number, std::initializer_list<EventArg> args) {
  // Events have a handful of parameters: copy them on the stack, not the heap.
  constexpr size_t kInline = 8;
  if (args.size() <= kInline) {
    std::array<EventArg, kInline> copy{};
    std::copy(args.begin(), args.end(), copy.begin());
    FireEvent(number, std::span<EventArg>(copy.data(), args.size()));
    return;
  }
  std::vector<EventArg> copy(args);
  FireEvent(number, std::span<EventArg>(copy));
}

void ComponentBase::FireEvent(int number, std::span<EventArg> args) {
  if (callback_ == nullptr) return;
  // n + 1 slots: the entry after the last parameter is 0.
  constexpr size_t kInline = 16;
  void* slotsInline[kInline];
  int lengthsInline[kInline];
  std::vector<void*> slotsHeap;
  std::vector<int> lengthsHeap;
  void** slots = slotsInline;
  int* lengths = lengthsInline;
  if (args.size() + 1 > kInline) {
    slotsHeap.resize(args.size() + 1);
    lengthsHeap.resize(args.size() + 1);
    slots = slotsHeap.data();
    lengths = lengthsHeap.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const EventArg& a = args[i];
    switch (a.kind_) {
      case EventArg::Kind::Number:
        slots[i] = reinterpret_cast<void*>(static_cast<intptr_t>(a.number_));
        lengths[i] = 0;
        break;
      case EventArg::Kind::Text:
        slots[i] = const_cast<char*>(a.data_);
        lengths[i] = 0;
        break;
      case EventArg::Kind::Bytes:
      case EventArg::Kind::Data:
        slots[i] = const_cast<char*>(a.data_);
        lengths[i] = static_cast<int>(a.size_);
        break;
    }
  }
  slots[args.size()] = nullptr;
  lengths[args.size()] = 0;

  // Received data can also be read as text during the call. The byte each
  // Data argument covers is kept in that argument until the call returns.
  for (EventArg& a : args) {
    if (a.kind_ != EventArg::Kind::Data) continue;
    char* end = const_cast<char*>(a.data_) + a.size_;
    a.savedByte_ = *end;
    *end = '\0';
  }

  callback_(callbackParam_, number, static_cast<int>(args.size()), slots, lengths);

  // Restored last to first, so that two arguments over the same buffer end
  // with the byte that was there before either.
  for (size_t i = args.size(); i-- > 0;) {
    EventArg& a = args[i];
    if (a.kind_ == EventArg::Kind::Data) *(const_cast<char*>(a.data_) + a.size_) = a.savedByte_;
    if (a.inOut_) a.number_ = static_cast<int32_t>(reinterpret_cast<intptr_t>(slots[i]));
  }
}

const char* ComponentBase::KeepText(int property, int arrayIndex, std::string_view text) {
  std::string& kept = kept_[Key(property, arrayIndex)].narrow;
  kept.assign(text);
  return kept.c_str();
}

const char16_t* ComponentBase::KeepWide(int property, int arrayIndex, std::u16string&& text) {
  std::u16string& kept = kept_[Key(property, arrayIndex)].wide;
  kept = std::move(text);
  return kept.c_str();
}

int64_t* ComponentBase::KeepInt64(int property, int arrayIndex, int64_t value) {
  int64_t& kept = kept_[Key(property, arrayIndex)].number;
  kept = value;
  return &kept;
}

std::string_view MethodCall::Text(int slot) const {
  const char* p = static_cast<const char*>(params_[slot]);
  return p != nullptr ? std::string_view(p) : std::string_view();
}

bool MethodCall::Bytes(int slot, std::string_view& out) const {
  int n = lengths_ != nullptr ? lengths_[slot] : 0;
  if (n < 0) return false;
  const char* p = static_cast<const char*>(params_[slot]);
  out = p != nullptr ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  return true;
}

void MethodCall::ReturnText(int slot, std::string_view text) {
  storage_.assign(text);
  params_[slot] = storage_.data();
}

void MethodCall::ReturnBytes(int slot, std::string_view bytes) {
  storage_.assign(bytes);
  params_[slot] = storage_.data();
  if (lengths_ != nullptr) lengths_[slot] = static_cast<int>(bytes.size());
}

}  // namespace crv::frame
