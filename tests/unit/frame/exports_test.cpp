// The shared libraries export exactly the ten functions of each listed component.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// Each component exports one function per operation, named "<component>_<operation>".
const char* kOperations[] = {"StaticInit", "StaticDestroy", "Create", "Destroy", "CheckIndex",
                             "Get", "Set", "Do", "GetLastError", "GetLastErrorCode"};

// Lists a library's defined dynamic symbols by parsing nm output; lines that do not read as
// address, type letter and name are skipped, and a non-zero nm exit fails the test.
std::set<std::string> DefinedExports(const std::string& library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    char type = 0;
    char name[400] = {};
    unsigned long long address = 0;
    // The width 399 keeps the name inside the 400-byte buffer.
    if (sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  return names;
}

std::set<std::string> ExpectedExports(const std::vector<std::string>& components) {
  std::set<std::string> names;
  for (const auto& c : components)
    for (const char* op : kOperations) names.insert(c + "_" + op);
  return names;
}

TEST(Exports, LibraryExportsExactlyTheListedComponents) {
  std::ifstream list(std::string(CRV_SOURCE_DIR_PATH) + "/include/corvanessl/components.def");
  ASSERT_TRUE(list.good());
  std::vector<std::string> components;
  // Only lines starting with CRV_COMPONENT(Name) count; the name is captured from between the
  // parentheses.
  std::regex row(R"(^CRV_COMPONENT\(([A-Za-z0-9_]+)\))");
  std::string line;
  while (std::getline(list, line)) {
    std::smatch m;
    if (std::regex_search(line, m, row)) components.push_back(m[1]);
  }
  // Comparing sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(DefinedExports(CRV_LIBRARY_PATH), ExpectedExports(components));
}

TEST(Exports, TestComponentLibraryExportsItsTenFunctions) {
  EXPECT_EQ(DefinedExports(CRV_TEST_COMPONENT_LIBRARY), ExpectedExports({"TestS"}));
}

}  // namespace
