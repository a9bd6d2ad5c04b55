// A small component that exists only in the tests: it exercises the frame
// (dispatch, events, settings, waits, lifetime) through the same export
// machinery and C interface as the library's own components.
#pragma once

#include <atomic>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "frame/component_base.h"
#include "frame/component_table.h"
#include "net/socket_base.h"

namespace crv::testing {

inline constexpr uint32_t kMsgSignal = platform::kMsgUser + 1;

class TestCore : public net::SocketBase {
 public:
  bool signalled = false;
  std::function<void()> onSignal;

 protected:
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) override;
};

class TestComponent : public frame::ComponentBase {
 public:
  TestComponent();
  ~TestComponent() override;

  net::SocketBase& Core() override { return core_; }
  static const frame::ComponentTable<TestComponent> kTable;
  static std::atomic<int> live;

  TestCore core_;
  std::string text_;
  int32_t number_ = 0;
  bool flag_ = false;
  std::string blob_;
  int64_t big_ = 0;
  std::vector<std::string> items_{"first", "second", "third"};
  std::string dataBuffer_;
  std::vector<std::thread> threads_;
};

}  // namespace crv::testing
