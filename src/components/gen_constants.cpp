// Build-time tool: writes the public header's constants from the component tables.
#include <fstream>
#include <iostream>

#include "components/all_components.h"
#include "frame/header_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen_constants OUTPUT\n";
    return 2;
  }
  std::vector<crv::frame::TableDescription> tables;
// Each CRV_COMPONENT entry in the included list expands to one push of that component's described
// table, so the tables reach WriteConstants in list order.
#define CRV_COMPONENT(N) tables.push_back(crv::frame::Describe(crv::components::N::kTable));
#include "corvanessl/components.def"
#undef CRV_COMPONENT
  std::ofstream out(argv[1], std::ios::trunc);
  crv::frame::WriteConstants(out, tables);
  // A failed open or write leaves the stream false, so the tool exits 1; a wrong argument count
  // exits 2 before anything is written.
  return out ? 0 : 1;
}
