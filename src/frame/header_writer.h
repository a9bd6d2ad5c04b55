// Writes the C constants of components (property, method and event numbers)
// from the same tables the library dispatches on.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "frame/component_table.h"

namespace crv::frame {

struct NamedNumber {
  const char* name;
  int number;
};

struct TableDescription {
  std::string component;
  std::vector<NamedNumber> properties;
  std::vector<NamedNumber> methods;
  std::vector<NamedNumber> events;
};

template <class C>
TableDescription Describe(const ComponentTable<C>& table) {
  TableDescription d{table.name, {}, {}, {}};
  for (const auto& p : table.properties) d.properties.push_back({p.name, p.index});
  for (const auto& m : table.methods) d.methods.push_back({m.name, m.index});
  for (const auto& e : table.events) d.events.push_back({e.name, e.number});
  return d;
}

// "#define IPPORTS_PROP_REMOTEHOST 17" and so on, one block per component.
void WriteConstants(std::ostream& out, const std::vector<TableDescription>& components);

}  // namespace crv::frame
