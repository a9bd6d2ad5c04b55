// An event as a C host receives it, copied out of the callback's parameter
// array so that tests can look at it after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crv::test {

struct HostEvent {
  int id = 0;
  std::vector<std::string> texts;  // text and binary parameters, in order
  std::vector<intptr_t> numbers;   // integer and boolean parameters, in order
};

// Copies the parameters of event `id` by their kinds, one letter each:
// n number, t text (NUL-terminated), b bytes (with their length).
inline HostEvent ReadHostEvent(int id, const char* kinds, int count, void** params, const int* lengths) {
  HostEvent e;
  e.id = id;
  for (int i = 0; i < count && kinds[i] != '\0'; ++i) {
    switch (kinds[i]) {
      case 'n': e.numbers.push_back(reinterpret_cast<intptr_t>(params[i])); break;
      case 't': e.texts.emplace_back(params[i] != nullptr ? static_cast<const char*>(params[i]) : ""); break;
      case 'b': e.texts.emplace_back(static_cast<const char*>(params[i]), static_cast<size_t>(lengths[i])); break;
    }
  }
  return e;
}

}  // namespace crv::test
