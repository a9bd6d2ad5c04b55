// crv: a command-line host for the library, built on the public header alone.
//
//   crv components   the components this build offers, with their version text
//   crv help         this text
#include <corvanessl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct ComponentEntry {
  const char* name;
  void* (*create)(crv_event_callback, void*, void*);
  void* (*get)(void*, int, int, int*);
  int (*destroy)(void*);
};

constexpr ComponentEntry kComponents[] = {
#define CRV_COMPONENT(N) {#N, N##_Create, N##_Get, N##_Destroy},
#include <corvanessl/components.def>
#undef CRV_COMPONENT
    {nullptr, nullptr, nullptr, nullptr},
};

int ListComponents() {
  int count = 0;
  for (const ComponentEntry* c = kComponents; c->name != nullptr; ++c) {
    void* obj = c->create(nullptr, nullptr, nullptr);
    if (obj == nullptr) {
      std::fprintf(stderr, "crv: %s: could not create an object\n", c->name);
      return 1;
    }
    const char* version = static_cast<const char*>(c->get(obj, CRV_PROP_VERSION, 0, nullptr));
    std::printf("%-14s %s\n", c->name, version);
    c->destroy(obj);
    ++count;
  }
  if (count == 0) std::printf("libcorvanessl: this build offers no components yet\n");
  return 0;
}

int Usage(FILE* to) {
  std::fputs(
      "usage: crv COMMAND\n"
      "  components   list the components this build offers, with their version text\n"
      "  help         show this text\n",
      to);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(stderr);
  std::string command = argv[1];
  if (command == "components") return ListComponents();
  if (command == "help" || command == "--help" || command == "-h") return Usage(stdout);
  std::fprintf(stderr, "crv: unknown command '%s'\n", argv[1]);
  return Usage(stderr);
}
