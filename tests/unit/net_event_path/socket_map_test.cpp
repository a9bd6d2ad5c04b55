// The server's socket-to-connection map: the descriptor-indexed array in front
// of the hashed table must always give the table's answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "net/daemon_socket_map.h"

namespace crv::net {
namespace {

// Checks every socket in `model`, and a few that are not mapped, against the map.
void ExpectSameAs(const SocketMap& map, const std::map<uint64_t, int32_t>& model) {
  for (const auto& [socket, id] : model) {
    int32_t found = -7;
    ASSERT_EQ(map.Find(socket, found), 0) << "socket " << socket;
    EXPECT_EQ(found, id) << "socket " << socket;
  }
  for (uint64_t probe : {uint64_t{0}, uint64_t{1}, uint64_t{4095}, uint64_t{1} << 17, uint64_t{1} << 40}) {
    if (model.count(probe) != 0) continue;
    int32_t found = -7;
    EXPECT_EQ(map.Find(probe, found), SocketMap::kNotFound) << "socket " << probe;
    EXPECT_EQ(found, -7);
  }
  EXPECT_EQ(map.count(), model.size());
}

TEST(SocketMap, AgreesWithAModelThroughInsertsRemovesAndReuse) {
  SocketMap map;
  ASSERT_EQ(map.Reset(1000), 0);
  std::map<uint64_t, int32_t> model;
  std::mt19937_64 random(12345);
  // Small descriptors (indexed directly, reused as they are in a process),
  // ones past the direct limit, and huge handle-like values.
  auto pick = [&] {
    switch (random() % 4) {
      case 0: return random() % 64;
      case 1: return random() % 5000;
      case 2: return (uint64_t{1} << 17) + random() % 3000;
      default: return (random() | (uint64_t{1} << 40)) & ~(uint64_t{1} << 63);
    }
  };
  int32_t nextId = 1;
  for (int step = 0; step < 4000; ++step) {
    uint64_t socket = pick();
    auto it = model.find(socket);
    if (it != model.end()) {
      ASSERT_EQ(map.Insert(socket, 99), SocketMap::kDuplicate);
      ASSERT_EQ(map.Remove(socket), 0);
      model.erase(it);
      int32_t id = 0;
      ASSERT_EQ(map.Find(socket, id), SocketMap::kNotFound);
    } else if (model.size() < 900) {
      ASSERT_EQ(map.Insert(socket, nextId), 0);
      model[socket] = nextId++;
    }
    if (step % 500 == 0) ExpectSameAs(map, model);
  }
  ExpectSameAs(map, model);
  EXPECT_EQ(map.Remove(uint64_t{1} << 41), SocketMap::kNotFound);
}

TEST(SocketMap, ResetForgetsDirectlyIndexedSockets) {
  SocketMap map;
  ASSERT_EQ(map.Reset(100), 0);
  ASSERT_EQ(map.Insert(5, 1), 0);
  ASSERT_EQ(map.Insert(70000, 2), 0);  // grows the array past 5 again
  int32_t id = 0;
  ASSERT_EQ(map.Find(5, id), 0);
  EXPECT_EQ(id, 1);
  ASSERT_EQ(map.Reset(100), 0);
  EXPECT_EQ(map.Find(5, id), SocketMap::kNotFound);
  EXPECT_EQ(map.Find(70000, id), SocketMap::kNotFound);
  // Id 0 is a value like any other.
  ASSERT_EQ(map.Insert(5, 0), 0);
  id = -1;
  ASSERT_EQ(map.Find(5, id), 0);
  EXPECT_EQ(id, 0);
}

TEST(SocketMap, FullTableRefusesAlsoSmallDescriptors) {
  SocketMap map;
  ASSERT_EQ(map.Reset(10), 0);  // 103 slots
  for (uint64_t s = 0; s < map.size(); ++s) ASSERT_EQ(map.Insert(s, static_cast<int32_t>(s)), 0);
  EXPECT_EQ(map.Insert(map.size(), 1), SocketMap::kNoRoom);
  int32_t id = 0;
  EXPECT_EQ(map.Find(map.size(), id), SocketMap::kNotFound);
  ASSERT_EQ(map.Remove(3), 0);
  ASSERT_EQ(map.Insert(map.size(), 77), 0);
  ASSERT_EQ(map.Find(map.size(), id), 0);
  EXPECT_EQ(id, 77);
}

}  // namespace
}  // namespace crv::net
