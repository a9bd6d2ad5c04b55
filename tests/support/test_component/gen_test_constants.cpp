// Writes the constants header of the test component, as the library's build
// does for its own components.
#include <fstream>

#include "frame/header_writer.h"
#include "test_component.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream out(argv[1], std::ios::trunc);
  crv::frame::WriteConstants(out, {crv::frame::Describe(crv::testing::TestComponent::kTable)});
  return out ? 0 : 1;
}
