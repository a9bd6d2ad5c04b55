/*
 * Maps sockets to connection ids with a double-hashed table, with a directly indexed array in
 * front for small descriptors. Reset sizes the table and clears both structures. Insert writes the
 * table and, when the descriptor is small enough, the array; Remove clears both. Find reads the
 * array first and falls back to the table.
 */
#include "net/daemon_socket_map.h"

#include <algorithm>
#include <new>

namespace crv::net {
namespace {

struct TwinPrimes {
  uint32_t below;  // capacities under this value use the pair
  uint32_t size;
  uint32_t step;
};

constexpr TwinPrimes kSizes[] = {
    {103, 103, 101},       {1021, 1021, 1019},       {2011, 2011, 2003},    {3677, 3677, 3673},
    {6269, 6269, 6263},    {10039, 10039, 10037},    {20023, 20023, 20021}, {31153, 31153, 31151},
    {50123, 50123, 50119}, {75997, 75997, 75991},    {100109, 100109, 100103},
};

}  // namespace

Rc SocketMap::Reset(uint32_t capacity) {
  const TwinPrimes* chosen = nullptr;
  // The first row whose bound exceeds the capacity is used. For example, 500 picks size 1021 and
  // step 1019.
  for (const TwinPrimes& t : kSizes) {
    if (capacity < t.below) {
      chosen = &t;
      break;
    }
  }
  // A capacity of 100109 or more has no row and fails without touching the old table.
  if (chosen == nullptr) return kErrNoMemory;
  std::unique_ptr<Entry[]> fresh(new (std::nothrow) Entry[chosen->size]);
  if (fresh == nullptr) return kErrNoMemory;
  for (uint32_t i = 0; i < chosen->size; ++i) fresh[i] = Entry{kEmpty, 0};
  entries_ = std::move(fresh);
  size_ = chosen->size;
  step_ = chosen->step;
  count_ = 0;
  // The array keeps its length; only its slots are cleared.
  for (DirectSlot& d : direct_) d = DirectSlot{};
  return kOk;
}

int64_t SocketMap::Locate(uint64_t socket) const {
  if (size_ == 0) return -1;
  uint64_t pos = socket % size_;
  // Step = s mod M + 1 is never zero. For example, socket 1500 with N 1021 and M 1019 starts at
  // 479 and steps by 482.
  const uint64_t step = socket % step_ + 1;
  for (uint32_t probes = 0; probes < size_; ++probes) {
    const Entry& e = entries_[pos];
    // Only an empty entry ends a chain. Deleted entries are stepped over, so sockets placed past
    // them stay findable.
    if (e.socket == kEmpty) return -1;
    if (e.socket == socket) return static_cast<int64_t>(pos);
    pos = (pos + step) % size_;
  }
  return -1;
}

Rc SocketMap::Insert(uint64_t socket, int32_t id) {
  // A duplicate is rejected before any deleted slot is reused, since reuse could otherwise shadow
  // the existing entry.
  if (Locate(socket) >= 0) return kDuplicate;
  if (size_ == 0) return kNoRoom;
  uint64_t pos = socket % size_;
  const uint64_t step = socket % step_ + 1;
  for (uint32_t probes = 0; probes < size_; ++probes) {
    Entry& e = entries_[pos];
    if (e.socket == kEmpty || e.socket == kDeleted) {
      e = Entry{socket, id};
      ++count_;
      if (CoverDirectly(socket)) direct_[socket] = DirectSlot{id, true};
      return kOk;
    }
    pos = (pos + step) % size_;
  }
  return kNoRoom;
}

Rc SocketMap::FindInTable(uint64_t socket, int32_t& id) const {
  int64_t at = Locate(socket);
  if (at < 0) return kNotFound;
  id = entries_[at].id;
  return kOk;
}

Rc SocketMap::Remove(uint64_t socket) {
  int64_t at = Locate(socket);
  if (at < 0) return kNotFound;
  // The entry is marked deleted rather than emptied, which keeps the probe chains through it
  // intact.
  entries_[at].socket = kDeleted;
  --count_;
  if (socket < direct_.size()) direct_[socket] = DirectSlot{};
  return kOk;
}

bool SocketMap::CoverDirectly(uint64_t socket) {
  if (socket < direct_.size()) return true;
  if (socket >= kDirectLimit) return false;
  const size_t old = direct_.size();
  // Doubling keeps the refills rare as descriptors climb.
  const size_t wanted = std::min<size_t>(kDirectLimit, std::max<size_t>(socket + 1, old * 2));
  try {
    direct_.resize(wanted);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Sockets mapped while the array was shorter are in the table only.
  for (uint32_t i = 0; i < size_; ++i) {
    const Entry& e = entries_[i];
    if (e.socket != kEmpty && e.socket != kDeleted && e.socket >= old && e.socket < wanted)
      direct_[e.socket] = DirectSlot{e.id, true};
  }
  return true;
}

}  // namespace crv::net
