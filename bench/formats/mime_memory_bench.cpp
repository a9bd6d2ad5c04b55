// Peak memory and speed of MIME decoding and encoding through files, for a
// 1 MB and a 100 MB message. Each run happens in a child process whose peak
// resident set (getrusage) is printed; streaming keeps the two close.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "formats/mime_message.h"
#include "platform/file.h"

namespace {

using crv::formats::MimeMessage;

// A file of `bytes` pseudo-random bytes, written in small pieces.
void WriteRandomFile(const std::string& path, std::size_t bytes, unsigned seed) {
  crv::platform::OutputFile f;
  // Any failure to create or write the input file ends the whole program with code 2, since this
  // runs in the parent.
  if (f.Create(path, crv::platform::OutputFile::kModeShared) != 0) std::exit(2);
  std::mt19937_64 rng(seed);
  std::string chunk(64 * 1024, '\0');
  // The 64 KiB chunk is refilled with new random words on every pass, so the file does not repeat;
  // the last pass writes only the bytes still owed.
  while (bytes > 0) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      std::uint64_t v = rng();
      chunk.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    std::size_t n = std::min(bytes, chunk.size());
    if (f.Write(std::string_view(chunk).substr(0, n)) != 0) std::exit(2);
    bytes -= n;
  }
  f.Close();
}

struct ChildResult {
  long maxRssKb = 0;
  double seconds = 0;
  // Stays -1 unless the child exited normally, in which case it holds the child's exit code.
  int status = -1;
};

// Runs `work` in a child process; returns its peak RSS and wall time.
template <typename Work>
ChildResult InChild(Work work) {
  // The clock starts before fork, so the wall time includes creating the child process.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // The child ends with _exit and the work's return value, so it does not flush the stdio buffers
  // it copied from the parent and print their contents a second time.
  if (pid == 0) _exit(work());
  ChildResult r;
  int status = 0;
  struct rusage ru{};
  // wait4 reports the resource use of this one child; on Linux ru_maxrss is in kilobytes.
  wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKb = ru.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Figures {
  ChildResult encode, decode;
  double messageMb = 0;
};

Figures Measure(const std::string& dir, std::size_t attachmentBytes) {
  // The size in the file names keeps the 1 MB and 100 MB runs' files apart.
  const std::string tag = std::to_string(attachmentBytes);
  const std::string attachment = dir + "/attachment" + tag + ".bin";
  const std::string message = dir + "/message" + tag + ".eml";
  const std::string outDir = dir + "/parts" + tag;
  WriteRandomFile(attachment, attachmentBytes, 1);
  Figures f;
  f.encode = InChild([&] {
    MimeMessage msg;
    msg.includeHeaders = true;
    msg.SetPartCount(2);
    crv::ErrorState err;
    // Exit code 3 means setting up a part failed, 4 that encoding to the file failed.
    if (msg.SetPartData(0, "A short text part.\r\n", err) != 0) return 3;
    if (msg.SetPartFile(1, attachment, err) != 0) return 3;
    return msg.EncodeToFile(message, err) == 0 ? 0 : 4;
  });
  // The folder for decoded parts is made in the parent, before the decode child starts; an
  // existing one is accepted.
  if (mkdir(outDir.c_str(), 0700) != 0 && errno != EEXIST) std::exit(2);
  f.decode = InChild([&] {
    MimeMessage msg;
    msg.tempFilePath = outDir;
    crv::ErrorState err;
    int rc = msg.DecodeFile(message, err);
    // Exit code 5 when decoding fails or the second part's size differs from the attachment
    // written.
    if (rc != 0 || msg.PartCount() != 2 || msg.Part(1).size != attachmentBytes) return 5;
    return 0;
  });
  struct stat st{};
  stat(message.c_str(), &st);
  // The message file's size in 10^6 bytes is the base of both rates, encode and decode.
  f.messageMb = static_cast<double>(st.st_size) / 1e6;
  std::string cleanup = "rm -rf '" + outDir + "' '" + attachment + "' '" + message + "'";
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "cleanup failed\n");
  return f;
}

}  // namespace

int main() {
  std::string dirBuf = crv::platform::TempFolder() + "/crv_mime_bench_XXXXXX";
  char* dir = mkdtemp(dirBuf.data());
  if (dir == nullptr) return 1;

  std::printf("MIME through files, each run in its own process (peak RSS from getrusage):\n");
  std::printf("%-10s %10s %14s %10s %14s %10s\n", "message", "encode MB/s", "encode maxRSS", "decode MB/s",
              "decode maxRSS", "status");
  long rss[2][2] = {};
  const std::size_t sizes[] = {1u << 20, 100u << 20};
  for (int i = 0; i < 2; ++i) {
    // For 1 MiB: 1,048,576 × 3 / 4 = 786,432 attachment bytes, which base64 turns back into about
    // 1,048,576 characters.
    Figures f = Measure(dir, sizes[i] * 3 / 4);  // base64 makes the message about 4/3 of the attachment
    std::printf("%7.1f MB %10.0f %11ld KB %10.0f %11ld KB %7d/%d\n", f.messageMb, f.messageMb / f.encode.seconds,
                f.encode.maxRssKb, f.messageMb / f.decode.seconds, f.decode.maxRssKb, f.encode.status, f.decode.status);
    rss[i][0] = f.encode.maxRssKb;
    rss[i][1] = f.decode.maxRssKb;
  }
  // A small difference between the two peaks means memory stays flat as the message grows a
  // hundredfold.
  std::printf("peak RSS growth from the 1 MB to the 100 MB message: encode %+ld KB, decode %+ld KB\n",
              rss[1][0] - rss[0][0], rss[1][1] - rss[0][1]);
  // rmdir removes the folder only if it is empty, which Measure's cleanup leaves it.
  rmdir(dir);
  return 0;
}
