// SocketMap: which connection of the server a socket belongs to.
//
// An open-addressing table with double hashing, sized by twin primes (N, M =
// N - 2 or nearby) chosen from the requested capacity, so that lookups cost
// the same on average whatever the number of connections. N is also the
// number of connection slots the server offers (MaxConnections reads it
// back). Probing for socket s starts at s mod N and steps by (s mod M) + 1.
//
// Descriptors are small numbers, so a plain array indexed by the descriptor
// sits in front of the table: every notification looks its socket up, and the
// array answers without the two divisions of a probe. The table stays the
// record of what is mapped and of how much room is left.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/codes.h"

namespace crv::net {

class SocketMap {
 public:
  // Results of the table operations.
  static constexpr Rc kNoRoom = 1;
  static constexpr Rc kDuplicate = 2;
  static constexpr Rc kNotFound = 3;

  SocketMap() = default;
  SocketMap(const SocketMap&) = delete;
  SocketMap& operator=(const SocketMap&) = delete;

  // Forgets every entry and sizes the table for `capacity` sockets. 200 when
  // no twin-prime size is large enough or the table cannot be allocated (the
  // old table stays then).
  Rc Reset(uint32_t capacity);
  // The table size (0 before the first Reset).
  uint32_t size() const { return size_; }
  uint32_t count() const { return count_; }

  // 0, kDuplicate when the socket is mapped already, kNoRoom when full.
  Rc Insert(uint64_t socket, int32_t id);
  // 0 with `id` set, or kNotFound.
  Rc Find(uint64_t socket, int32_t& id) const {
    if (socket < direct_.size()) {
      const DirectSlot& d = direct_[socket];
      if (!d.used) return kNotFound;
      id = d.id;
      return kOk;
    }
    return FindInTable(socket, id);
  }
  // 0, or kNotFound.
  Rc Remove(uint64_t socket);

 private:
  struct Entry {
    uint64_t socket;
    int32_t id;
  };
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static constexpr uint64_t kDeleted = ~uint64_t{0} - 1;

  struct DirectSlot {
    int32_t id = 0;
    bool used = false;
  };
  // Descriptors below this are indexed directly (about 1 MiB of slots at most).
  static constexpr uint64_t kDirectLimit = uint64_t{1} << 17;

  // Index of the socket's entry, or -1.
  int64_t Locate(uint64_t socket) const;
  Rc FindInTable(uint64_t socket, int32_t& id) const;
  // Makes the array cover `socket` when it is small enough, filling the new
  // slots from the table. False when it cannot: the table answers for it then.
  bool CoverDirectly(uint64_t socket);

  std::unique_ptr<Entry[]> entries_;
  uint32_t size_ = 0;
  uint32_t step_ = 0;  // the second modulus M
  uint32_t count_ = 0;
  // Mirrors the table for every descriptor below its size.
  std::vector<DirectSlot> direct_;
};

}  // namespace crv::net
