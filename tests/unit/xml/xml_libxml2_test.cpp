// Differential tests against libxml2 (xmllint): on well-formed documents the
// DOM must hold the same elements, namespaces, attributes and text, and the
// path language must select the same elements as the equivalent XPath.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "support/peer_process.h"
#include "xml_test_support.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace crv::xml {
namespace {

using Index = XmlDom::Index;
// Answers are joined with a separator that no generated text contains.
constexpr std::string_view kSep = "~#~";

// Runs a program and returns what it wrote to stdout.
std::string Capture(const std::vector<std::string>& argv) {
  // If the pipe fails, the marker string is not split by the separator, so every answer from that
  // call reads "<missing>".
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read() see end of file once the child exits; if it stayed
  // open, the loop below would block forever.
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // The child is reaped only if it was spawned, and its exit status is ignored: only the output is
  // checked.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

class Xmllint {
 public:
  Xmllint(std::string program, std::string file) : program_(std::move(program)), file_(std::move(file)) {}
  // Evaluates string expressions in one run; returns one answer for each.
  std::vector<std::string> Strings(const std::vector<std::string>& exprs) const {
    std::vector<std::string> answers;
    std::size_t at = 0;
    while (at < exprs.size()) {
      std::string concat = "concat(''";
      std::size_t n = 0;
      for (; at < exprs.size() && concat.size() < 60000; ++at, ++n)
        concat += "," + exprs[at] + ",'" + std::string(kSep) + "'";
      concat += ")";
      std::string out = Capture({program_, "--xpath", concat, file_});
      if (!out.empty() && out.back() == '\n') out.pop_back();
      std::size_t start = 0;
      // Each batch adds exactly n answers; once a separator is missing, every later answer in that
      // batch is "<missing>", so the count always matches exprs.
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t end = out.find(kSep, start);
        if (end == std::string::npos) {
          answers.push_back("<missing>");
          continue;
        }
        answers.push_back(out.substr(start, end - start));
        start = end + kSep.size();
      }
    }
    return answers;
  }

 private:
  std::string program_;
  std::string file_;
};

// Random well-formed documents.
class Generator {
 public:
  // The same seed always gives the same document.
  Generator(unsigned seed, bool namespaces) : rng_(seed), namespaces_(namespaces) {}

  std::string Document() {
    std::string doc = Pick({"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<!-- lead -->\n"});
    // Ids are given in start-tag order from e0, which is the DOM's index order, so an element's id
    // names its index.
    nextId_ = 0;
    Element(doc, 0);
    return doc + Pick({"", "\n", "<!-- tail -->"});
  }

 private:
  std::string Pick(std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, rng_() % options.size());
    return *it;
  }
  bool Chance(unsigned percent) { return rng_() % 100 < percent; }

  void Element(std::string& doc, int depth) {
    std::string name = Pick({"a", "b", "item", "x-y", "_u", "d.e"});
    // Only elements below the root may take a prefix, because the root's own declarations bind p
    // and q.
    if (namespaces_ && depth > 0 && Chance(40)) name = Pick({"p:", "q:"}) + name;
    doc += "<" + name;
    if (namespaces_ && depth == 0) doc += " xmlns:p='urn:p' xmlns:q=\"urn:q\"" + Pick({"", " xmlns='urn:d'"});
    // Elements below the root sometimes set a new default namespace, rebind p, or clear the
    // default, so resolution must follow the nearest declaration.
    if (namespaces_ && depth > 0 && Chance(10)) doc += Pick({" xmlns='urn:d2'", " xmlns:p='urn:p2'", " xmlns=''"});
    doc += " id='e" + std::to_string(nextId_++) + "'";
    std::vector<std::string> used;
    // k counts tries, 0 to 2; a repeated name is skipped, because a duplicate attribute would make
    // the document malformed.
    for (int k = static_cast<int>(rng_() % 3); k > 0; --k) {
      std::string attr = namespaces_ ? Pick({"k", "v", "p:k", "q:w", "xml:lang"}) : Pick({"k", "v", "w"});
      if (std::find(used.begin(), used.end(), attr) != used.end()) continue;
      used.push_back(attr);
      const char quote = Chance(50) ? '"' : '\'';
      doc += " " + attr + Pick({"=", " = "}) + quote;
      for (int n = static_cast<int>(rng_() % 4); n > 0; --n) {
        std::string piece = Pick({"plain", " ", "&amp;", "&lt;", "&#233;", "&#x20AC;", "&#10;", "\"", "'", ">"});
        // A piece equal to the quote character becomes its entity; the other quote and '>' stay
        // literal, since both are legal there.
        if (piece[0] == quote) piece = quote == '"' ? "&quot;" : "&apos;";
        doc += piece;
      }
      doc += quote;
    }
    // Every element at depth 5 is empty, so no element lies deeper than 5 levels below the root.
    if (depth >= 5 || Chance(15)) {
      doc += Pick({"/>", " />"});
      return;
    }
    doc += ">";
    for (int n = static_cast<int>(rng_() % 6); n > 0; --n) {
      if (Chance(45)) {
        Element(doc, depth + 1);
      } else {
        // Every piece is legal in content, including a lone "]", "a > b", CDATA, comments and
        // processing instructions.
        doc += Pick({"text", " ", "\n  ", "&amp;", "&gt;", "&#65;", "&#x1F600;", "caf\xC3\xA9",
                     "<![CDATA[<x>&amp;]]>", "<!-- c -->", "<?pi d?>", "a > b", "]"});
      }
    }
    doc += "</" + name + Pick({">", " >"});
  }

  std::mt19937 rng_;
  bool namespaces_;
  int nextId_ = 0;
};

// The XPath of element i by element positions: /*[1]/*[3]/*[2].
std::string PositionalPath(const XmlDom& dom, Index i) {
  std::string path;
  // Each level counts the element's 1-based place among all element siblings; top-level elements
  // count along the roots from FirstRoot.
  for (Index e = i; e != XmlDom::kNone; e = dom.Parent(e)) {
    Index n = 1;
    Index p = dom.Parent(e);
    for (Index s = p == XmlDom::kNone ? dom.FirstRoot() : dom.FirstChild(p); s != e; s = dom.NextSibling(s)) ++n;
    path = "/*[" + std::to_string(n) + "]" + path;
  }
  return path;
}

class XmlLibxml2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = crv::test::FindProgram("xmllint");
    if (program_.empty()) {
      // A missing xmllint fails the test under CI and only skips it elsewhere.
      if (crv::test::InCI()) FAIL() << "required program not installed: xmllint";
      GTEST_SKIP() << "SKIPPED LOUDLY: xmllint is not installed";
    }
  }
  std::string program_;
  crv::test::TempDir dir_;
};

TEST_F(XmlLibxml2Test, ElementsAttributesAndText) {
  int elements = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const std::string doc = Generator(seed, true).Document();
    SCOPED_TRACE(doc);
    const std::string file = dir_.Write("doc" + std::to_string(seed) + ".xml", doc);
    Xmllint lint(program_, file);
    // Checks that libxml2 parsed the document and found exactly one root.
    ASSERT_EQ(lint.Strings({"string(count(/*))"}).at(0), "1") << "not well-formed for libxml2";

    XmlParser parser;
    // The piece size changes with the seed, from 1 to 17.
    ASSERT_EQ(test::ParseInPieces(parser, doc, 1 + seed % 17), 0) << parser.error().text;
    const XmlDom& dom = parser.dom();
    ASSERT_EQ(lint.Strings({"count(//*)"}).at(0), std::to_string(dom.size()));

    // Shape, names and counts first; then the attributes and text nodes they announce.
    std::vector<std::string> exprs;
    // Five expressions per element in a fixed order, so the answers for element i are shape[i*5]
    // to shape[i*5+4].
    for (Index i = 0; i < dom.size(); ++i) {
      const std::string p = PositionalPath(dom, i);
      exprs.push_back("name(" + p + ")");
      exprs.push_back("namespace-uri(" + p + ")");
      exprs.push_back("count(" + p + "/@*)");
      exprs.push_back("count(" + p + "/*)");
      exprs.push_back("count(" + p + "/text())");
    }
    std::vector<std::string> shape = lint.Strings(exprs);
    ASSERT_EQ(shape.size(), exprs.size());

    std::vector<std::string> details;
    std::vector<std::string> ours;
    for (Index i = 0; i < dom.size(); ++i) {
      SCOPED_TRACE(PositionalPath(dom, i));
      const std::string p = PositionalPath(dom, i);
      const std::string* s = &shape[i * 5];
      XmlName name = dom.Name(i);
      EXPECT_EQ(s[0], name.name);
      EXPECT_EQ(s[1], name.ns);
      EXPECT_EQ(s[3], std::to_string(dom.ChildCount(i)));
      // Our attribute list also holds the namespace declarations; XPath's does not.
      std::vector<XmlAttribute> attrs;
      for (Index k = 0; k < dom.AttributeCount(i); ++k) {
        XmlAttribute a = dom.Attribute(i, k);
        // Declarations are recognized by the xmlns namespace URI; the rest are compared by
        // position with @*[k+1], which assumes both sides keep the order of the document.
        if (a.name.ns != "http://www.w3.org/2000/xmlns/") attrs.push_back(a);
      }
      EXPECT_EQ(s[2], std::to_string(attrs.size()));
      for (std::size_t k = 0; k < attrs.size(); ++k) {
        const std::string at = p + "/@*[" + std::to_string(k + 1) + "]";
        details.push_back("name(" + at + ")");
        details.push_back("namespace-uri(" + at + ")");
        details.push_back("string(" + at + ")");
        ours.push_back(std::string(attrs[k].name.name));
        ours.push_back(std::string(attrs[k].name.ns));
        ours.push_back(std::string(attrs[k].value));
      }
      std::string text = "concat(''";
      // Joins the element's own text nodes, as many as libxml2 counted, to compare with dom.Text,
      // which must also leave out its children's text.
      for (int k = 1, n = std::stoi(s[4]); k <= n; ++k) text += ",string(" + p + "/text()[" + std::to_string(k) + "])";
      details.push_back(text + ",'')");
      ours.push_back(std::string(dom.Text(i)));
      ++elements;
    }
    EXPECT_EQ(lint.Strings(details), ours);
    // Stops at the first seed that fails, so that only one document is printed.
    if (HasFailure()) return;
  }
  // Across the 40 seeds, more than 200 elements must be checked.
  EXPECT_GT(elements, 200);
}

// Random paths, evaluated by our path language and by libxml2 as XPath.
TEST_F(XmlLibxml2Test, PathsSelectTheSameElements) {
  // A fixed seed keeps the random paths the same on every run.
  std::mt19937 rng(7);
  int selected = 0, failed = 0;
  for (unsigned seed = 100; seed < 130; ++seed) {
    const std::string doc = Generator(seed, false).Document();
    SCOPED_TRACE(doc);
    const std::string file = dir_.Write("path" + std::to_string(seed) + ".xml", doc);
    XmlParser parser;
    ASSERT_EQ(test::ParseInPieces(parser, doc, 0), 0);
    const std::string root(parser.dom().Name(0).name);

    std::vector<std::string> ourPaths, xpaths, ours;
    for (int n = 0; n < 60; ++n) {
      std::string path = "/" + root, xpath = "/" + root;
      // Position 0 matches nothing on either side, and a named step at position 1 leaves out the
      // index in our path but not in the XPath, so the default must mean the first one.
      int depth = 1;  // ".." above the root means the document to XPath, and fails here: not compared
      for (int steps = 1 + static_cast<int>(rng() % 4); steps > 0; --steps, ++depth) {
        const int pos = static_cast<int>(rng() % 4);  // 0..3: [0] is out of range
        switch (rng() % 6) {
          case 0: path += "/[" + std::to_string(pos) + "]", xpath += "/*[" + std::to_string(pos) + "]"; break;
          case 1: path += "/[last()]", xpath += "/*[last()]"; break;
          case 2: path += "/[last()-1]", xpath += "/*[last()-1]"; break;
          case 3:
            if (depth > 1) {
              path += "/..", xpath += "/..";
              // Subtracting 2 undoes the step up and the ++depth of the loop; ".." is only written
              // while depth is above 1, so no path climbs above the root.
              depth -= 2;
            } else {
              depth -= 1;  // no step taken
            }
            break;
          default: {
            const char* name = rng() % 2 ? "item" : "a";
            path += "/" + std::string(name) + (pos == 1 ? "" : "[" + std::to_string(pos) + "]");
            xpath += "/" + std::string(name) + "[" + std::to_string(pos) + "]";
          }
        }
      }
      ourPaths.push_back(path);
      // Takes the id of the first element selected, or an empty string when none is, so a failed
      // SetXPath must match an XPath that selects nothing.
      xpaths.push_back("string((" + xpath + ")[1]/@id)");
      if (parser.SetXPath(path) == 0) {
        XmlDom::Index i = XmlDom::kNone;
        ASSERT_EQ(parser.Current(i), 0);
        std::string_view id;
        ASSERT_EQ(parser.AttributeValue("id", id), 0);
        ours.emplace_back(id);
        ++selected;
        // The path text we read back selects the same element again.
        ASSERT_EQ(parser.SetXPath(parser.XPath()), 0);
        XmlDom::Index again = XmlDom::kNone;
        ASSERT_EQ(parser.Current(again), 0);
        EXPECT_EQ(again, i);
      } else {
        ours.emplace_back("");
        ++failed;
      }
    }
    std::vector<std::string> theirs = Xmllint(program_, file).Strings(xpaths);
    for (std::size_t k = 0; k < ours.size(); ++k) EXPECT_EQ(ours[k], theirs[k]) << ourPaths[k] << "  vs  " << xpaths[k];
    if (HasFailure()) return;
  }
  EXPECT_GT(selected, 200);
  // Both selections and failures must occur often enough to be exercised.
  EXPECT_GT(failed, 50);
}

}  // namespace
}  // namespace crv::xml
