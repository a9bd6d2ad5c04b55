#include "frame/header_writer.h"

#include <cctype>

namespace crv::frame {
namespace {

std::string Upper(const std::string& s) {
  std::string u;
  for (char c : s) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

void WriteGroup(std::ostream& out, const std::string& prefix, const char* group, const std::vector<NamedNumber>& items) {
  for (const auto& item : items) out << "#define " << prefix << '_' << group << '_' << Upper(item.name) << ' ' << item.number << '\n';
}

}  // namespace

void WriteConstants(std::ostream& out, const std::vector<TableDescription>& components) {
  out << "/* Generated from the component tables at build time; do not edit. */\n";
  for (const auto& d : components) {
    std::string prefix = Upper(d.component);
    out << "\n/* " << d.component << " */\n";
    WriteGroup(out, prefix, "PROP", d.properties);
    WriteGroup(out, prefix, "METHOD", d.methods);
    WriteGroup(out, prefix, "EVENT", d.events);
  }
}

}  // namespace crv::frame
