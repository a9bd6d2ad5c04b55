// The layers of src/ include only downwards. Every `#include "..."` of every
// file under src/ is checked against the table below; a directory that is
// not in the table fails too, so a new one has to take its place in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv {
namespace {

namespace fs = std::filesystem;

// The public C header ("corvanessl.h", "corvanessl/...") is a layer of its own.
constexpr const char* kPublicHeader = "corvanessl";

// What each directory may include besides itself.
const std::map<std::string, std::set<std::string>>& Allowed() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"core", {}},
      {"platform", {"core"}},
      {"formats", {"platform", "core"}},
      {"xml", {"platform", "core"}},
      {"net", {"formats", "platform", "core"}},
      {"text", {"net", "formats", "xml", "platform", "core"}},
      {"http", {"net", "formats", "xml", "platform", "core"}},
      {"certs", {"net", "formats", "platform", "core"}},
      {"frame", {"net", "platform", "core"}},
      {"components",
       {"frame", "text", "http", "certs", "net", "formats", "xml", "platform", "core", kPublicHeader}},
  };
  return table;
}

struct Violation {
  std::string file;  // relative to the checked root
  std::string include;
  std::string why;
};

// The layer an include names: its first path component, or the public header.
std::string LayerOf(const std::string& include) {
  std::string first = include.substr(0, include.find('/'));
  if (first == "corvanessl.h") return kPublicHeader;
  return first;
}

std::string List(const std::set<std::string>& layers) {
  if (layers.empty()) return "nothing";
  std::string out;
  for (const auto& l : layers) out += (out.empty() ? "" : ", ") + l;
  return out;
}

// Headers in angle brackets that are not the C++ library's (a ".h" name or a
// path: the system's, OpenSSL's, ...) are platform/'s alone; the compiler's
// own intrinsics are not the operating system.
bool IsSystemHeader(const std::string& header) {
  if (header == "immintrin.h") return false;
  return header.find('/') != std::string::npos || header.ends_with(".h");
}

// Every include under `root` (a src/ tree) that breaks the table.
std::vector<Violation> FindViolations(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  static const std::regex kSystemInclude(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  std::vector<Violation> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp" && ext != ".def" && ext != ".inc") continue;
    const fs::path rel = entry.path().lexically_relative(root);
    if (rel.begin() == rel.end() || std::next(rel.begin()) == rel.end()) continue;  // files at the top of src/
    const std::string dir = rel.begin()->string();
    auto row = Allowed().find(dir);
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, kSystemInclude)) {
        if (dir != "platform" && IsSystemHeader(m[1])) {
          out.push_back({rel.string(), "<" + m[1].str() + ">", "only platform talks to the system and its libraries"});
        }
        continue;
      }
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string include = m[1];
      if (row == Allowed().end()) {
        out.push_back({rel.string(), include, "src/" + dir + " has no row in the layer table"});
        continue;
      }
      const std::string layer = LayerOf(include);
      if (layer == dir || row->second.count(layer) != 0) continue;
      out.push_back({rel.string(), include, dir + " may include only " + List(row->second)});
    }
  }
  return out;
}

std::string Describe(const Violation& v) {
  const bool angle = !v.include.empty() && v.include.front() == '<';
  return v.file + ": #include " + (angle ? v.include : "\"" + v.include + "\"") + " (" + v.why + ")";
}

TEST(Layering, EveryIncludeUnderSrcPointsDown) {
  const fs::path src = fs::path(CRV_SOURCE_DIR_PATH) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::size_t checked = 0;
  for (const auto& entry : fs::directory_iterator(src)) checked += entry.is_directory() ? 1 : 0;
  ASSERT_GE(checked, Allowed().size()) << "the source tree was not found whole";
  for (const Violation& v : FindViolations(src)) ADD_FAILURE() << Describe(v);
}

// The check itself finds what it must, on a small tree of its own.
TEST(Layering, TheCheckNamesTheFileAndTheInclude) {
  test::TempDir dir;
  const fs::path root = dir.path();
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("core/ok.h", "#include \"core/other.h\"\n#include <string>\n");
  write("platform/certstore/pem.cpp", "#include \"core/ascii.h\"\n#include \"formats/base64.h\"\n");
  write("net/x.cpp", "  #  include \"http/url.h\"\n#include \"formats/base64.h\"\n#include <sys/socket.h>\n");
  write("platform/sock.cpp", "#include <netinet/in.h>\n#include <openssl/ssl.h>\n");
  write("core/simd.cpp", "#include <immintrin.h>\n#include <cstdint>\n");
  write("components/c.cpp", "#include \"corvanessl.h\"\n#include \"frame/exports.h\"\n");
  write("frame/f.cpp", "#include \"corvanessl/components.def\"\n");
  write("proto/p.cpp", "#include \"net/tcp_client.h\"\n");

  std::vector<std::string> found;
  for (const Violation& v : FindViolations(root)) found.push_back(Describe(v));
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {
      "frame/f.cpp: #include \"corvanessl/components.def\" (frame may include only core, net, platform)",
      "net/x.cpp: #include \"http/url.h\" (net may include only core, formats, platform)",
      "net/x.cpp: #include <sys/socket.h> (only platform talks to the system and its libraries)",
      "platform/certstore/pem.cpp: #include \"formats/base64.h\" (platform may include only core)",
      "proto/p.cpp: #include \"net/tcp_client.h\" (src/proto has no row in the layer table)",
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace crv
