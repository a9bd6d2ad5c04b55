#include "test_component.h"

#include <chrono>

#include "frame/exports.h"

namespace crv::testing {

using frame::Access;
using frame::EventArg;
using frame::MethodCall;
using frame::PropIn;
using frame::PropKind;
using frame::PropOut;
using C = TestComponent;

std::atomic<int> TestComponent::live{0};

enum Event { kEventDataIn = 1, kEventAsk = 2, kEventSignal = 3 };

intptr_t TestCore::OnWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (msg == kMsgSignal) {
    if (DiscardsExternalEvents()) return 0;
    signalled = true;
    if (onSignal) onSignal();
    return 1;
  }
  return SocketBase::OnWindowMessage(msg, wParam, lParam);
}

TestComponent::TestComponent() {
  ++live;
  core_.SetLifetime(this);
  core_.onSignal = [this] { FireEvent(kEventSignal, {}); };
}

TestComponent::~TestComponent() {
  for (auto& t : threads_) t.join();
  --live;
}

namespace {

constexpr frame::Property<C> kProperties[] = {
    {.index = 1, .name = "Text", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) { o.Text(c.text_); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.text_.assign(in.Text()); return 0; }},
    {.index = 2, .name = "Number", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.number_); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.number_ = in.Int(); return 0; }},
    {.index = 3, .name = "Flag", .kind = PropKind::Bool,
     .get = [](C& c, int, PropOut& o) { o.Bool(c.flag_); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.flag_ = in.Flag(); return 0; }},
    // Reading an empty blob fails: there is nothing to produce.
    {.index = 4, .name = "Blob", .kind = PropKind::Binary,
     .get = [](C& c, int, PropOut& o) { if (c.blob_.empty()) return 10057; o.Bytes(c.blob_); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.blob_.assign(in.Bytes()); return 0; }},
    {.index = 5, .name = "Items", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int i, PropOut& o) {
       if (i < 0 || i >= static_cast<int>(c.items_.size())) return kErrIndexRange;
       o.Text(c.items_[static_cast<size_t>(i)]);
       return 0;
     },
     .count = [](const C& c) { return static_cast<int>(c.items_.size()); }},
    {.index = 6, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.core_.GetTimeout()); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.core_.SetTimeout(in.Int()); return 0; }},
    {.index = 7, .name = "LocalHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       std::string host;
       Rc rc = c.core_.GetLocalHost(host);
       o.TextCopy(host);
       return rc;
     },
     .set = [](C& c, int, const PropIn& in) { return c.core_.SetLocalHost(in.Text()); }},
    {.index = 8, .name = "Summary", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.text_ + "/" + std::to_string(c.number_)); return 0; }},
    {.index = 9, .name = "LiveObjects", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C&, int, PropOut& o) { o.Int(TestComponent::live.load()); return 0; }},
};

constexpr frame::Method<C> kMethods[] = {
    {.index = 1, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.core_, m); },
     .textFirst = true},
    {.index = 2, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.core_.DoEvents(); }},
    {.index = 3, .name = "Interrupt", .call = [](C& c, MethodCall&) { return c.core_.Interrupt(); }},
    // Blocks until a signal message arrives, as a real blocking method would.
    {.index = 4, .name = "WaitForSignal", .call = [](C& c, MethodCall&) {
       c.core_.ClearError();
       c.core_.signalled = false;
       c.core_.StartDeadline();
       return c.core_.WaitFor([&c] { return c.core_.signalled; });
     }},
    // Delivers the text as received data.
    {.index = 5, .name = "FireData", .call = [](C& c, MethodCall& m) {
       std::string_view data = m.Text(0);
       c.dataBuffer_.assign(data);
       c.dataBuffer_.push_back('#');  // what sits after the data in the buffer
       EventArg args[] = {EventArg::Data(c.dataBuffer_.data(), data.size())};
       c.FireEvent(kEventDataIn, args);
       // Slot 1: the byte after the data once the event is over.
       m.ReturnNumber(1, static_cast<unsigned char>(c.dataBuffer_[data.size()]));
       return 0;
     }, .textFirst = true},
    {.index = 6, .name = "Ask", .call = [](C& c, MethodCall& m) {
       std::string question(m.Text(0));
       EventArg args[] = {EventArg::Text(question), EventArg::InOut(0x100000001LL)};
       c.FireEvent(kEventAsk, args);
       m.ReturnNumber(1, args[1].number());
       return 0;
     }, .textFirst = true},
    {.index = 7, .name = "Echo", .call = [](C&, MethodCall& m) { m.ReturnText(1, m.Text(0)); return 0; },
     .textFirst = true},
    {.index = 8, .name = "PostQuit", .call = [](C&, MethodCall& m) {
       platform::MessageLoop::Current().PostQuit(m.Int(0));
       return 0;
     }},
    {.index = 9, .name = "PostClose", .call = [](C& c, MethodCall&) {
       platform::MessageLoop::Post(c.core_.window(), platform::kMsgClose, 0, 0);
       return 0;
     }},
    // Another thread posts the signal after the given milliseconds.
    {.index = 10, .name = "SignalFromThread", .call = [](C& c, MethodCall& m) {
       platform::Handle target = c.core_.window();
       int delay = m.Int(0);
       c.threads_.emplace_back([target, delay] {
         std::this_thread::sleep_for(std::chrono::milliseconds(delay));
         platform::MessageLoop::Post(target, kMsgSignal, 0, 0);
       });
       return 0;
     }},
    {.index = 11, .name = "OpenRecording", .call = [](C& c, MethodCall&) { return c.core_.OpenRecording(); }},
    {.index = 12, .name = "Record", .call = [](C& c, MethodCall& m) {
       std::string_view bytes;
       if (!m.Bytes(1, bytes)) return 10022;
       return c.core_.RecordTraffic(m.Int(0), bytes);
     }},
    {.index = 13, .name = "PostSignal", .call = [](C& c, MethodCall&) {
       platform::MessageLoop::Post(c.core_.window(), kMsgSignal, 0, 0);
       return 0;
     }},
    // Handles queued messages until the quit message; returns its exit code (-1: none).
    {.index = 14, .name = "TakeQuit", .call = [](C&, MethodCall& m) {
       platform::MessageLoop& loop = platform::MessageLoop::Current();
       platform::Message msg;
       int code = -1;
       while (loop.Peek(msg)) {
         if (msg.msg == platform::kMsgQuit) {
           code = static_cast<int>(msg.wParam);
           break;
         }
         loop.Dispatch(msg);
       }
       m.ReturnNumber(0, code);
       return 0;
     }},
};

constexpr frame::Event kEvents[] = {
    {kEventDataIn, "DataIn"},
    {kEventAsk, "Ask"},
    {kEventSignal, "Signal"},
};

}  // namespace

const frame::ComponentTable<C> TestComponent::kTable{"TestS", kProperties, kMethods, kEvents};

}  // namespace crv::testing

CRV_DEFINE_EXPORTS(TestS, crv::testing::TestComponent)
