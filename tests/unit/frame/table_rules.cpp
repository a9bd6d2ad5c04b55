// A component table for the build-time rules of component_table.h. Compiled
// on its own (syntax only) once as it is, which must succeed, and once with
// each CRV_BREAK_* defined, which must fail with that rule's message: a table
// that breaks a rule does not build.
#include "frame/component_table.h"

namespace {

struct Component {};
using C = Component;

constexpr crv::frame::Property<C> kProperties[] = {
    {.index = 1, .name = "First", .kind = crv::frame::PropKind::Int},
#ifdef CRV_BREAK_PROPERTY_INDEX
    {.index = 1, .name = "Again", .kind = crv::frame::PropKind::Int},
#else
    {.index = 2, .name = "Second", .kind = crv::frame::PropKind::Int},
#endif
};

constexpr crv::frame::Method<C> kMethods[] = {
    {.index = 2, .name = "Config", .call = [](C&, crv::frame::MethodCall&) { return 0; }},
#ifdef CRV_BREAK_METHOD_INDEX
    {.index = 2, .name = "Again", .call = [](C&, crv::frame::MethodCall&) { return 0; }},
#endif
};

constexpr crv::frame::Event kEvents[] = {
#if defined(CRV_BREAK_EVENT_GAP)
    {1, "Connected"}, {3, "DataIn"},
#elif defined(CRV_BREAK_EVENT_ORDER)
    {2, "Connected"}, {1, "DataIn"},
#elif defined(CRV_BREAK_EVENT_FROM_ZERO)
    {0, "Connected"}, {1, "DataIn"},
#elif defined(CRV_BREAK_EVENT_NAME_TWICE)
    {1, "Connected"}, {2, "DataIn"}, {3, "Connected"},
#else
    {1, "Connected"}, {2, "DataIn"},
#endif
};

#ifdef CRV_BREAK_EVENT_NAME
constexpr int kEventDataIn = crv::frame::EventNumber(kEvents, "DataOut");
#else
constexpr int kEventDataIn = crv::frame::EventNumber(kEvents, "DataIn");
#endif
static_assert(kEventDataIn == 2);
static_assert(crv::frame::FindEvent(kEvents, "ReadyToSend") == 0);

const crv::frame::ComponentTable<C> kTable{"RulesS", kProperties, kMethods, kEvents};

}  // namespace

const void* TableOfTheRules() { return &kTable; }
