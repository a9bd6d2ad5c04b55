// Our XML parser against the yardsticks, on the same generated documents, in
// one run: streaming without a DOM, fed in 1500-byte pieces, against expat's
// push parser; building the DOM from the whole document against libxml2's
// xmlReadMemory, with the peak memory each one adds. Prints MB/s and ratios.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <malloc.h>
#include <libxml/parser.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "xml/xml_parser.h"

namespace {

// Each generator checks the size before appending a record, so a document ends up slightly larger
// than this: at most one record past it, plus the closing tag.
constexpr std::size_t kDocBytes = 50u << 20;
// The last piece of a document is whatever remains, so it can be shorter than this.
constexpr std::size_t kPiece = 1500;

// Records with many small elements and attributes.
std::string DataHeavy() {
  // The fixed seed makes every run generate the same bytes, so throughput and memory figures are
  // comparable between runs.
  std::mt19937 rng(1);
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "tools", "garden", "kitchen", "blue"};
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog xmlns=\"urn:catalog\">\n";
  for (unsigned id = 1; doc.size() < kDocBytes; ++id) {
    const char* w = kWords[rng() % 8];
    doc += "  <item id=\"" + std::to_string(id) + "\" category=\"" + w + "\" available=\"" +
           (rng() % 2 ? "true" : "false") + "\">\n";
    doc += "    <name>Widget " + std::to_string(id) + " " + w + "</name>\n";
    // rng() % 10000 / 100.0 lies in 0.00 to 99.99. std::to_string prints six decimals, so 42.17
    // becomes "42.170000" and substr keeps "42.17", while 7.5 becomes "7.500".
    doc += "    <price currency=\"USD\">" + std::to_string(rng() % 10000 / 100.0).substr(0, 5) + "</price>\n";
    doc += "    <stock warehouse=\"w" + std::to_string(rng() % 9) + "\">" + std::to_string(rng() % 500) + "</stock>\n";
    doc += "    <tags><tag>" + std::string(w) + "</tag><tag>" + kWords[rng() % 8] + "</tag></tags>\n";
    // The &amp; entity makes both parsers decode an entity inside character data.
    doc += "    <description>Short &amp; sweet: " + std::string(w) + "</description>\n";
    doc += "  </item>\n";
  }
  return doc + "</catalog>\n";
}

// Long paragraphs of prose with a little inline markup.
std::string TextHeavy() {
  std::mt19937 rng(2);
  static const char* const kWords[] = {"the", "parser", "reads", "every", "byte", "of", "a", "long", "document",
                                       "quickly", "and", "then", "builds", "its", "tree", "caf\xC3\xA9"};
  std::string doc = "<?xml version=\"1.0\"?>\n<book>\n";
  for (unsigned ch = 1; doc.size() < kDocBytes; ++ch) {
    doc += "<chapter n=\"" + std::to_string(ch) + "\">\n<title>Chapter " + std::to_string(ch) + "</title>\n";
    for (int p = 0; p < 20; ++p) {
      doc += "<p>";
      // Paragraphs hold 200 to 599 words.
      const int words = 200 + static_cast<int>(rng() % 400);
      for (int w = 0; w < words; ++w) {
        // Markup replaces a word rather than following it, at w = 50, 147, 244 and so on. Entities
        // do the same at w = 70, 201 and so on. If both tests matched the same w, else-if would
        // give emphasis.
        if (w % 97 == 50) {
          doc += "<em>emphasis</em> ";
        } else if (w % 131 == 70) {
          doc += "&amp; ";
        } else {
          doc += kWords[rng() % 16];
          // Every seventeenth word (w = 16, 33, ...) ends a sentence with a period and a line
          // break, so the text has newlines inside character data.
          doc += (w % 17 == 16) ? ".\n" : " ";
        }
      }
      doc += "</p>\n";
    }
    doc += "</chapter>\n";
  }
  return doc + "</book>\n";
}

// Both statics are initialised in order on the first call, whichever document is asked for, so
// that call generates both documents. Any nonzero `which` selects the text-heavy one.
const std::string& Doc(int which) {
  static const std::string data = DataHeavy();
  static const std::string text = TextHeavy();
  return which == 0 ? data : text;
}
const char* DocName(int which) { return which == 0 ? "data-heavy" : "text-heavy"; }

// Both streaming parsers do the same work per notification.
struct Counts {
  std::size_t elements = 0, attributes = 0, textBytes = 0;
};

// This handler counts only start tags, attributes and character bytes. That is the same work the
// expat callbacks do.
class CountingHandler : public crv::xml::XmlHandler {
 public:
  Counts counts;
  int OnStartElement(const crv::xml::XmlStartElement& e) override {
    ++counts.elements;
    counts.attributes += e.attributes.size();
    return 0;
  }
  int OnCharacters(std::string_view text) override {
    counts.textBytes += text.size();
    return 0;
  }
};

void ExpatStart(void* user, const XML_Char*, const XML_Char** attrs) {
  auto* c = static_cast<Counts*>(user);
  ++c->elements;
  // Expat passes attributes as a null-terminated array of name/value pairs, so stepping by two
  // counts one per attribute.
  for (; *attrs != nullptr; attrs += 2) ++c->attributes;
}
void ExpatEnd(void*, const XML_Char*) {}
// Expat may deliver one run of text in several calls. Only the summed length is kept, so how the
// text is split does not affect the counts.
void ExpatText(void* user, const XML_Char*, int len) { static_cast<Counts*>(user)->textBytes += static_cast<std::size_t>(len); }

Counts StreamOurs(const std::string& doc) {
  crv::xml::XmlParser parser;
  CountingHandler handler;
  parser.SetHandler(&handler);
  parser.SetBuildDom(false);
  for (std::size_t at = 0; at < doc.size(); at += kPiece)
    if (parser.Input(std::string_view(doc).substr(at, kPiece)) != 0) std::abort();
  if (parser.Flush() != 0) std::abort();
  return handler.counts;
}

Counts StreamExpat(const std::string& doc, bool namespaces) {
  // With a separator, expat resolves namespaces and reports each name as URI, space, local name.
  // This gives the extra comparison row in the results.
  XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, ' ') : XML_ParserCreate(nullptr);
  Counts c;
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, ExpatStart, ExpatEnd);
  XML_SetCharacterDataHandler(p, ExpatText);
  for (std::size_t at = 0; at < doc.size(); at += kPiece) {
    // XML_Parse takes an explicit length, so the last piece is clipped to the bytes that remain.
    const std::size_t n = std::min(kPiece, doc.size() - at);
    if (XML_Parse(p, doc.data() + at, static_cast<int>(n), 0) != XML_STATUS_OK) std::abort();
  }
  // The final call with isFinal set lets expat report a document that ends early.
  if (XML_Parse(p, nullptr, 0, 1) != XML_STATUS_OK) std::abort();
  XML_ParserFree(p);
  return c;
}

// With `done` >= 0 the builder reports on that descriptor that its tree is
// complete and waits, tree alive, to be killed (see PeakMiB).
void Hold(int done) {
  // The timing benchmarks pass -1, so the tree is destroyed when the builder returns, inside the
  // timed loop.
  if (done < 0) return;
  char c = 1;
  if (write(done, &c, 1) != 1) _exit(1);
  // pause() is repeated forever, so the child ends only when PeakMiB kills it. Until then the tree
  // stays resident.
  for (;;) pause();
}

void BuildOurs(const std::string& doc, int done) {
  crv::xml::XmlParser parser;
  // Unlike StreamOurs, this installs no handler, calls no SetBuildDom, and passes the whole
  // document in one Input call.
  if (parser.Input(doc) != 0 || parser.Flush() != 0) std::abort();
  benchmark::DoNotOptimize(parser.dom().size());
  Hold(done);
}

void BuildLibxml2(const std::string& doc, int done) {
  // XML_PARSE_NONET stops libxml2 from fetching anything over the network while parsing.
  xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (d == nullptr) std::abort();
  Hold(done);
  // The tree is freed here only when Hold returned, that is for done < 0.
  xmlFreeDoc(d);
}

void BM_StreamOurs(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StreamOurs(doc).elements);
  // One document per iteration, so the reporter can show bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_StreamExpat(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StreamExpat(doc, false).elements);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_StreamExpatNs(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StreamExpat(doc, true).elements);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_DomOurs(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) BuildOurs(doc, -1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_DomLibxml2(benchmark::State& state) {
  const std::string& doc = Doc(static_cast<int>(state.range(0)));
  for (auto _ : state) BuildLibxml2(doc, -1);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Arg 0 is the data-heavy document and Arg 1 the text-heavy one. Fixing four iterations adds
// "/iterations:4" to each run name, and the lookup in main depends on that suffix.
#define XML_BENCH(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(4)
XML_BENCH(BM_StreamOurs);
XML_BENCH(BM_StreamExpat);
XML_BENCH(BM_StreamExpatNs);
XML_BENCH(BM_DomOurs);
XML_BENCH(BM_DomLibxml2);

// CPU seconds per iteration of each benchmark, by name (CPU time, because
// the cores are shared with other work).
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are skipped. The accumulated CPU time divided by iterations
    // gives seconds per iteration.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

// A status line reads like "VmRSS:   123456 kB". std::stol skips the spaces and stops at " kB". A
// field that is missing, or a file that cannot be read, gives -1.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// Memory a DOM build adds at its peak, in MiB: the build runs in a child that
// holds the finished tree while the parent reads the child's high-water mark;
// the document pages it shares with the parent count in its baseline.
double PeakMiB(void (*build)(const std::string&, int), const std::string& doc) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Touching one byte per 4096-byte page makes the shared document resident before the baseline
    // is read, so it is not counted as growth.
    for (std::size_t i = 0; i < doc.size(); i += 4096) benchmark::DoNotOptimize(doc[i]);  // fault the pages in
    malloc_trim(0);  // free heap pages go back, so reusing them shows as growth
    // Writing 5 to clear_refs resets VmHWM to the current resident size. The peak read later
    // therefore starts from here.
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    long base = StatusKb(getpid(), "VmRSS:");
    // The baseline goes to the parent first. The single done byte from Hold follows once the tree
    // is complete.
    if (write(ready[1], &base, sizeof base) != sizeof base) _exit(1);
    build(doc, ready[1]);
    _exit(1);
  }
  close(ready[1]);
  long base = 0;
  char done = 0;
  double mib = -1;
  // The second read blocks until the tree is built. If the child dies first, read returns 0 and
  // the result stays -1.
  if (read(ready[0], &base, sizeof base) == sizeof base && read(ready[0], &done, 1) == 1)
    mib = static_cast<double>(StatusKb(pid, "VmHWM:") - base) / 1024.0;
  // The child never exits on its own, so it is killed and then reaped with waitpid.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(ready[0]);
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  xmlInitParser();
  for (int which = 0; which < 2; ++which) {
    // Same documents, same answers: check before timing anything.
    Counts a = StreamOurs(Doc(which)), b = StreamExpat(Doc(which), false);
    std::printf("%s document: %.1f MB, %zu elements, %zu attributes, %zu text bytes (expat: %zu, %zu, %zu)\n",
                DocName(which), Doc(which).size() / 1e6, a.elements, a.attributes, a.textBytes, b.elements,
                b.attributes, b.textBytes);
  }
  // Memory first, while this process's heap is still small.
  std::vector<double> peaks;
  // Peaks are stored in the order ours and libxml2 for the data-heavy document, then ours and
  // libxml2 for the text-heavy one. The loop at the end indexes them as 2*which and 2*which+1.
  for (int which = 0; which < 2; ++which) {
    peaks.push_back(PeakMiB(BuildOurs, Doc(which)));
    peaks.push_back(PeakMiB(BuildLibxml2, Doc(which)));
  }
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);

  auto mbps = [&](const std::string& name, int which) {
    auto it = recorder.seconds.find(name + "/" + std::to_string(which) + "/iterations:4");
    // For example, a 52.4 MB document taking 0.2 CPU seconds per iteration gives 262 MB/s. A run
    // that is missing, for instance one excluded by a benchmark filter, gives 0.
    return it == recorder.seconds.end() ? 0.0 : Doc(which).size() / 1e6 / it->second;
  };
  std::printf("\n%-11s %-34s %10s %10s %7s\n", "document", "comparison (MB/s of CPU time)", "ours", "them", "ratio");
  for (int which = 0; which < 2; ++which) {
    const struct {
      const char* what;
      const char* ours;
      const char* them;
    } rows[] = {
        {"stream, 1500-byte pieces vs expat", "BM_StreamOurs", "BM_StreamExpat"},
        {"stream vs expat with namespaces", "BM_StreamOurs", "BM_StreamExpatNs"},
        {"DOM build vs xmlReadMemory", "BM_DomOurs", "BM_DomLibxml2"},
    };
    for (const auto& row : rows) {
      const double ours = mbps(row.ours, which), them = mbps(row.them, which);
      // A row is printed only when both of its runs were found.
      if (ours > 0 && them > 0)
        std::printf("%-11s %-34s %10.1f %10.1f %7.2f\n", DocName(which), row.what, ours, them, ours / them);
    }
  }
  std::printf("\n%-11s %-34s %10s %10s %7s\n", "document", "DOM peak memory added (MiB)", "ours", "libxml2", "ratio");
  for (int which = 0; which < 2; ++which) {
    const double ours = peaks[2 * which], them = peaks[2 * which + 1];
    // A ratio above 1 means our DOM adds more memory than libxml2's. When libxml2's figure is not
    // positive, the ratio prints as 0.
    std::printf("%-11s %-34s %10.1f %10.1f %7.2f\n", DocName(which), "", ours, them, them > 0 ? ours / them : 0.0);
  }
  // This pairs with xmlInitParser at the start of main.
  xmlCleanupParser();
  benchmark::Shutdown();
  return 0;
}
