// Loading the library starts every component once; unloading cleans up.
#include "components/all_components.h"
#include "corvanessl.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() {
#define CRV_COMPONENT(N) N##_StaticInit(nullptr);
#include "corvanessl/components.def"
#undef CRV_COMPONENT
}

__attribute__((destructor)) void LibraryUnloaded() {
#define CRV_COMPONENT(N) N##_StaticDestroy();
#include "corvanessl/components.def"
#undef CRV_COMPONENT
}

}  // namespace
