// Base64 throughput against OpenSSL's block encoder on the same 64 MiB buffer,
// side by side in one run; prints our speed over OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "formats/base64.h"

namespace {

// 64 << 20 is 67,108,864 bytes, a multiple of 8, so the fill loop below reaches every byte; it is
// not a multiple of 3 (one byte left over), so the encoded text ends in a padded group.
constexpr std::size_t kSize = 64u << 20;

// Built once, on the first call, from a generator with the fixed seed 7, so every run and every
// benchmark sees the same bytes.
const std::string& Input() {
  static const std::string data = [] {
    std::string s(kSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return data;
}

// Our encoder's output of Input(), cached, so OpenSSL's decoder and ours decode the very same
// text.
const std::string& Encoded() {
  static const std::string enc = crv::formats::Base64Encode(Input());
  return enc;
}

void OursEncode(benchmark::State& state) {
  const std::string& in = Input();
  std::string out;
  // Reserved once outside the loop; clear() keeps the capacity, so the timed loop measures
  // encoding and not growing the string.
  out.reserve(crv::formats::Base64EncodedSize(in.size(), false));
  for (auto _ : state) {
    out.clear();
    // A fresh encoder each pass, so no state from the previous pass carries into this one.
    crv::formats::Base64Encoder enc;
    enc.Update(in, out);
    enc.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, so the reported rate is bytes of binary data encoded per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Paired with OpenSslEncodeFreshBuffer: the returned string is new memory on every call, so
// allocation is part of the timing.
void OursEncodeOneShot(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    std::string out = crv::formats::Base64Encode(in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OpenSslEncode(benchmark::State& state) {
  const std::string& in = Input();
  // One byte over the encoded size for the NUL that EVP_EncodeBlock writes after its output; the
  // int length cast holds because 64 MiB fits in an int.
  std::string out(crv::formats::Base64EncodedSize(in.size(), false) + 1, '\0');
  for (auto _ : state) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// What any one-shot form must do: fresh output memory every call.
void OpenSslEncodeFreshBuffer(benchmark::State& state) {
  const std::string& in = Input();
  for (auto _ : state) {
    // Allocated inside the loop on purpose, so OpenSSL pays for new output memory each call as the
    // one-shot form does.
    std::unique_ptr<unsigned char[]> out(new unsigned char[crv::formats::Base64EncodedSize(in.size(), false) + 1]);
    int n = EVP_EncodeBlock(out.get(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OpenSslDecodeFreshBuffer(benchmark::State& state) {
  const std::string& in = Encoded();
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for every four characters, padding included; 67,108,864
    // bytes in padded groups of three make 22,369,622 groups, 67,108,866 output bytes, two over
    // kSize, which kSize + 3 covers.
    std::unique_ptr<unsigned char[]> out(new unsigned char[kSize + 3]);
    int n = EVP_DecodeBlock(out.get(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.get());
  }
  // Decode rates count encoded input bytes, about 4/3 of kSize, not the decoded bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OursDecode(benchmark::State& state) {
  const std::string& in = Encoded();
  std::string out;
  out.reserve(kSize + 3);
  for (auto _ : state) {
    out.clear();
    // A fresh decoder each pass, fed the whole text in one Update before Finish.
    crv::formats::Base64Decoder dec;
    dec.Update(in, out);
    dec.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OursDecodeOneShot(benchmark::State& state) {
  const std::string& in = Encoded();
  for (auto _ : state) {
    // Declared inside the loop, so each call starts from an empty string and grows it, like the
    // fresh-buffer OpenSSL case.
    std::string out;
    crv::formats::Base64Decode(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void OpenSslDecode(benchmark::State& state) {
  const std::string& in = Encoded();
  std::string out(kSize + 3, '\0');
  for (auto _ : state) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// Each OpenSSL case is registered just before the one of ours it is compared with; every case runs
// for at least two seconds.
BENCHMARK(OpenSslEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OursEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OpenSslEncodeFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OursEncodeOneShot)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OpenSslDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OursDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OpenSslDecodeFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(OursDecodeOneShot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the usual table and keeps each benchmark's times per iteration, by
// the name before its "/" arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Later runs under the same base name overwrite earlier ones, so with repetitions the last
  // iteration run is what remains.
  std::map<std::string, std::pair<double, double>> times;  // real, CPU
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows (mean, median and so on) are skipped; only plain iteration runs are kept.
      if (r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      // find returns npos when there is no "/", and substr then keeps the whole name.
      times[name.substr(0, name.find('/'))] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
    // Still forwards to the console reporter, so the usual table prints as well.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds both cached buffers now, so generating 64 MiB and encoding it does not happen during
  // the first benchmark that asks for them.
  Input();
  Encoded();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Our speed over OpenSSL's is their time over ours: OpenSSL at 40 ms and ours at 20 ms gives
  // 2.00x; a pair is skipped when a filter left either side out.
  auto ratio = [&](const char* ours, const char* theirs) {
    auto a = reporter.times.find(ours), b = reporter.times.find(theirs);
    if (a == reporter.times.end() || b == reporter.times.end() || a->second.first <= 0) return;
    std::printf("%-18s vs %-24s: %.2fx OpenSSL's throughput (real time), %.2fx (CPU time)\n", ours, theirs,
                b->second.first / a->second.first, b->second.second / a->second.second);
  };
  // kSize >> 20 prints 64.
  std::printf("\nbase64 on %zu MiB (higher is better for us):\n", kSize >> 20);
  ratio("OursEncode", "OpenSslEncode");
  ratio("OursEncodeOneShot", "OpenSslEncodeFreshBuffer");
  ratio("OursDecode", "OpenSslDecode");
  ratio("OursDecodeOneShot", "OpenSslDecodeFreshBuffer");
  benchmark::Shutdown();
  return 0;
}
