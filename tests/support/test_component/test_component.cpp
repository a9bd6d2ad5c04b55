/*
 * Implements the test-only component: a TestCore socket core that handles one private signal
 * message, and a TestComponent whose property and method tables (lambdas over its public fields
 * and its core) are bound into kTable and exported under the name TestS. Calls arrive through the
 * frame's dispatch and run these lambdas. The lambdas change fields or call into core_, and raise
 * events through FireEvent or Raise, using numbers looked up by name in kEvents. A posted
 * kMsgSignal reaches TestCore::OnWindowMessage, which sets `signalled` and calls `onSignal`. The
 * constructor wires `onSignal` to the Signal event, and WaitForSignal waits on the same flag. The
 * destructor joins every thread that SignalFromThread started.
 */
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

// Goes up in the constructor and down in the destructor, so it counts components alive in the
// process; the LiveObjects property reports it.
std::atomic<int> TestComponent::live{0};

namespace {

constexpr frame::Event kEvents[] = {
    {1, "DataIn"},
    {2, "Ask"},
    {3, "Signal"},
    {4, "Kinds"},
};
// Resolved by name at compile time, so the methods below raise the numbers the table above gives.
constexpr int kEventDataIn = frame::EventNumber(kEvents, "DataIn");
constexpr int kEventAsk = frame::EventNumber(kEvents, "Ask");
constexpr int kEventSignal = frame::EventNumber(kEvents, "Signal");
constexpr int kEventKinds = frame::EventNumber(kEvents, "Kinds");
// An event this component does not have: raising it raises nothing.
constexpr int kEventAbsent = frame::FindEvent(kEvents, "Absent");
// FindEvent yields 0 for a name not in kEvents; RaiseKinds raises this 0 when slot 0 is zero.
static_assert(kEventAbsent == 0);

}  // namespace

// Only kMsgSignal is handled here; every other message goes to SocketBase. While
// DiscardsExternalEvents() holds, a signal returns 0 without setting the flag or calling onSignal;
// otherwise it returns 1.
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
  // Every signal that the core accepts raises Signal with no arguments.
  core_.onSignal = [this] { FireEvent(kEventSignal, {}); };
}

TestComponent::~TestComponent() {
  // Joining here makes destruction wait out each pending SignalFromThread delay before the count
  // goes down.
  for (auto& t : threads_) t.join();
  --live;
}

namespace {

// Each getter and setter returns 0 or an error code; the read-only entries (Items, Summary,
// LiveObjects) have no setter.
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
       // Items holds three entries by default, so only indexes 0 to 2 succeed; hasElement below
       // applies the same range.
       if (i < 0 || i >= static_cast<int>(c.items_.size())) return kErrIndexRange;
       o.Text(c.items_[static_cast<size_t>(i)]);
       return 0;
     },
     .hasElement = [](const C& c, int i) { return i >= 0 && i < static_cast<int>(c.items_.size()); }},
    {.index = 6, .name = "Timeout", .kind = PropKind::Int,
     .get = [](C& c, int, PropOut& o) { o.Int(c.core_.GetTimeout()); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.core_.SetTimeout(in.Int()); return 0; }},
    {.index = 7, .name = "LocalHost", .kind = PropKind::Text,
     .get = [](C& c, int, PropOut& o) {
       std::string host;
       Rc rc = c.core_.GetLocalHost(host);
       o.TextCopy(host);
       // The host text is set even when GetLocalHost fails, and its code is passed on unchanged.
       return rc;
     },
     .set = [](C& c, int, const PropIn& in) { return c.core_.SetLocalHost(in.Text()); }},
    {.index = 8, .name = "Summary", .kind = PropKind::Text, .access = Access::ReadOnly,
     .get = [](C& c, int, PropOut& o) { o.TextCopy(c.text_ + "/" + std::to_string(c.number_)); return 0; }},
    {.index = 9, .name = "LiveObjects", .kind = PropKind::Int, .access = Access::ReadOnly,
     .get = [](C&, int, PropOut& o) { o.Int(TestComponent::live.load()); return 0; }},
    {.index = 10, .name = "Big", .kind = PropKind::Int64,
     .get = [](C& c, int, PropOut& o) { o.Int(c.big_); return 0; },
     .set = [](C& c, int, const PropIn& in) { c.big_ = in.Number(); return 0; }},
};

constexpr frame::Method<C> kMethods[] = {
    {.index = 1, .name = "Config", .call = [](C& c, MethodCall& m) { return frame::ConfigMethod(c.core_, m); },
     .textFirst = true},
    {.index = 2, .name = "DoEvents", .call = [](C& c, MethodCall&) { return c.core_.DoEvents(); }},
    {.index = 3, .name = "Interrupt", .call = [](C& c, MethodCall&) { return c.core_.Interrupt(); }},
    // Blocks until a signal message arrives, as a real blocking method would.
    {.index = 4, .name = "WaitForSignal", .call = [](C& c, MethodCall&) {
       // The flag is reset first so that a signal handled before this call cannot end the wait;
       // the result is whatever WaitFor returns once the deadline has started.
       c.core_.ClearError();
       c.core_.signalled = false;
       c.core_.StartDeadline();
       return c.core_.WaitFor([&c] { return c.core_.signalled; });
     }},
    // Delivers the text as received data.
    {.index = 5, .name = "FireData", .call = [](C& c, MethodCall& m) {
       std::string_view data = m.Text(0);
       c.dataBuffer_.assign(data);
       // For data "abc" the buffer becomes "abc#". The event is told only 3 bytes, and slot 1 then
       // returns '#' (35) unless a handler wrote past the given length.
       c.dataBuffer_.push_back('#');  // what sits after the data in the buffer
       EventArg args[] = {EventArg::Data(c.dataBuffer_.data(), data.size())};
       c.FireEvent(kEventDataIn, args);
       // Slot 1: the byte after the data once the event is over.
       m.ReturnNumber(1, static_cast<unsigned char>(c.dataBuffer_[data.size()]));
       return 0;
     }, .textFirst = true},
    {.index = 6, .name = "Ask", .call = [](C& c, MethodCall& m) {
       std::string question(m.Text(0));
       // The in/out starts at 0x100000001, which needs more than 32 bits; slot 1 returns whatever
       // value the Ask event left in it.
       EventArg args[] = {EventArg::Text(question), EventArg::InOut(0x100000001LL)};
       c.FireEvent(kEventAsk, args);
       m.ReturnNumber(1, args[1].number());
       return 0;
     }, .textFirst = true},
    {.index = 7, .name = "Echo", .call = [](C&, MethodCall& m) { m.ReturnText(1, m.Text(0)); return 0; },
     .textFirst = true},
    {.index = 8, .name = "PostQuit", .call = [](C&, MethodCall& m) {
       // Goes to the calling thread's loop; TakeQuit reads the code back.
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
       // The thread captures only the window handle and the delay, not the component.
       c.threads_.emplace_back([target, delay] {
         std::this_thread::sleep_for(std::chrono::milliseconds(delay));
         platform::MessageLoop::Post(target, kMsgSignal, 0, 0);
       });
       return 0;
     }},
    {.index = 11, .name = "OpenRecording", .call = [](C& c, MethodCall&) { return c.core_.OpenRecording(); }},
    {.index = 12, .name = "Record", .call = [](C& c, MethodCall& m) {
       std::string_view bytes;
       // When argument 1 is not bytes, 10022 is returned and nothing is recorded.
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
       // A quit message ends the loop without being dispatched, and its wParam becomes the code;
       // every other message is dispatched. If the queue empties first, the code stays -1.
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
    // Raises Kinds (slot 0 non-zero) or the absent event with one argument of
    // each kind: the number Big, the first two bytes of Text (not
    // NUL-terminated where they lie), Blob as bytes, Text again as received
    // data, then an int and a bool in/out starting as 7 and true. Slots 1 and
    // 2 return the int and bool as the event left them.
    {.index = 15, .name = "RaiseKinds", .call = [](C& c, MethodCall& m) {
       int number = 7;
       bool flag = true;
       c.dataBuffer_ = c.text_ + "#";
       // With text "hello", head is "he", dataBuffer_ is "hello#", and the received data is 5
       // bytes long.
       std::string_view head = std::string_view(c.text_).substr(0, 2);
       // With slot 0 zero, event 0 raises nothing, so slots 1 and 2 return 7 and 1.
       c.Raise(m.Flag(0) ? kEventKinds : kEventAbsent, c.big_, head, frame::Binary{c.blob_},
               frame::Received{c.dataBuffer_.data(), c.text_.size()}, frame::InOut{number}, frame::InOut{flag});
       m.ReturnNumber(1, number);
       m.ReturnNumber(2, flag ? 1 : 0);
       return 0;
     }},
};

}  // namespace

// Binds the three tables and the event list under the component name TestS.
const frame::ComponentTable<C> TestComponent::kTable{"TestS", kProperties, kMethods, kEvents};

}  // namespace crv::testing

// Generates the exported C interface for TestS over TestComponent.
CRV_DEFINE_EXPORTS(TestS, crv::testing::TestComponent)
