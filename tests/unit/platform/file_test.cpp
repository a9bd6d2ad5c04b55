// The one reader and the one writer of host-named files: what may be opened,
// the number each failure reports, and what a created file looks like.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::platform {
namespace {

// Keeps only permission and special bits; 07777 masks off the file-type bits. Because lstat
// reports a link itself, this is only meaningful on real files and pipes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InputFile, OpensOnlyRegularFilesAndNamesEachFailure) {
  test::TempDir dir;
  const std::string plain = dir.Write("plain.txt", "abc");
  ASSERT_EQ(::symlink(plain.c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  using S = InputFile::Status;
  // For each path: the expected Open status, the number error() must give, and whether
  // IsMissingFile counts that number as missing. ENOTDIR is expected as the plain errno value and
  // must still count as missing.
  struct Case {
    const char* name;
    std::string path;
    S status;
    int error;
    bool missing;
  } cases[] = {
      {"regular file", plain, S::kOk, 0, false},
      {"symbolic link to one", dir.File("link"), S::kOk, 0, false},
      {"no such file", dir.File("none"), S::kCannotOpen, kErrFileNotFound, true},
      {"a file on the way", plain + "/x", S::kCannotOpen, ENOTDIR, true},
      {"folder", dir.path(), S::kNotRegular, kErrFileAccessDenied, false},
      {"device", "/dev/null", S::kNotRegular, kErrFileAccessDenied, false},
      {"pipe without a writer", dir.File("fifo"), S::kNotRegular, kErrFileAccessDenied, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputFile file;
    // A pipe must be refused without waiting for a writer.
    auto opened = std::async(std::launch::async, [&] { return file.Open(c.path); });
    // Open runs on another thread so that a blocking open of a pipe shows up as a five-second
    // timeout instead of hanging the whole test.
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
      // The task captures file and c by reference, so it must finish before the loop moves on.
      opened.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "Open waited";
      continue;
    }
    EXPECT_EQ(opened.get(), c.status);
    EXPECT_EQ(file.is_open(), c.status == S::kOk);
    EXPECT_EQ(file.error(), c.error);
    EXPECT_EQ(IsMissingFile(file.error()), c.missing);
    if (c.status == S::kOk) {
      // The link and the plain file both reach the same three-byte file.
      EXPECT_EQ(file.size(), 3u);
    } else {
      // Every refusal must come with a non-empty message.
      EXPECT_FALSE(file.ErrorText().empty());
    }
  }
}

TEST(InputFile, RefusesAFileItMayNotRead) {
  // Root ignores permission bits, so the open would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  test::TempDir dir;
  // Mode 0000 removes even the owner's read right. The file is regular, so the refusal is
  // kCannotOpen, not kNotRegular.
  const std::string secret = dir.Write("secret", "x", 0000);
  InputFile file;
  EXPECT_EQ(file.Open(secret), InputFile::Status::kCannotOpen);
  EXPECT_EQ(file.error(), kErrFileAccessDenied);
}

TEST(InputFile, ReadsInFullPiecesSeeksAndReadsWhole) {
  test::TempDir dir;
  std::string content(40000, '\0');
  // i * 7 cut to a char never stays constant, so a piece read twice or skipped changes the
  // comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const std::string path = dir.Write("data.bin", content);
  InputFile file;
  ASSERT_EQ(file.Open(path), InputFile::Status::kOk);
  EXPECT_EQ(file.size(), 40000u);
  std::string piece(16384, '\0'), back;
  std::vector<std::size_t> sizes;
  // got starts at 1 only to enter the loop; a read returning 0 bytes marks the end and stops it.
  for (std::size_t got = 1; got != 0;) {
    ASSERT_EQ(file.Read(piece.data(), piece.size(), got), 0);
    sizes.push_back(got);
    back.append(piece, 0, got);
  }
  // 40000 = 16384 + 16384 + 7232. Each Read fills the whole buffer while enough remains, and one
  // extra call returns 0.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232, 0}));
  EXPECT_TRUE(back == content);

  // Seek takes an absolute offset; 39999 is the last byte.
  ASSERT_EQ(file.Seek(39999), 0);
  std::size_t got = 0;
  char last = 0;
  ASSERT_EQ(file.Read(&last, 1, got), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(last, content.back());

  ASSERT_EQ(file.Seek(0), 0);
  std::string whole = "kept:";
  // The limit is the largest size allowed. 39999 is one byte short, so ReadAll fails and leaves
  // the string as it was. With 40000 it appends after the existing text.
  EXPECT_EQ(file.ReadAll(whole, 39999), kErrFileTooLarge);
  EXPECT_EQ(whole, "kept:");
  ASSERT_EQ(file.ReadAll(whole, 40000), 0);
  EXPECT_TRUE(whole == "kept:" + content);

  file.Close();
  // After Close, Read refuses with kErrFileNotOpen rather than touching the buffer.
  EXPECT_EQ(file.Read(piece.data(), 1, got), kErrFileNotOpen);
}

TEST(OutputFile, RefusesASymbolicLinkInItsPlace) {
  test::TempDir dir;
  const std::string target = dir.Write("target", "untouched");
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  OutputFile out;
  // A link is refused even though its target is a writable regular file.
  EXPECT_EQ(out.Create(link, OutputFile::kModePrivate), kErrFileAccessDenied);
  EXPECT_FALSE(out.is_open());
  EXPECT_FALSE(out.ErrorText().empty());
  EXPECT_EQ(test::ReadFile(target), "untouched");
}

TEST(OutputFile, AnExistingFileKeepsOnlyTheBitsTheNewModeGrants) {
  test::TempDir dir;
  // The mode before, the mode passed to Create, and the mode expected after. The file keeps only
  // bits both allow: 0666 asked private ends at 0600, and 0664 asked 0644 gives 0664 & 0644 =
  // 0644.
  struct Case {
    const char* name;
    int before, asked, after;
  } cases[] = {
      {"open file made private", 0666, OutputFile::kModePrivate, 0600},
      {"private file stays private", 0600, OutputFile::kModeShared, 0600},
      {"shared file asked 0644", 0664, 0644, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round rewrites f with content longer than "new", so the check below shows Create
    // truncates.
    const std::string path = dir.Write("f", "old content that is longer");
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.before)), 0);
    OutputFile out;
    ASSERT_EQ(out.Create(path, c.asked), 0);
    ASSERT_EQ(out.Write("new"), 0);
    ASSERT_EQ(out.Close(), 0);
    EXPECT_EQ(test::ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), static_cast<mode_t>(c.after));
    // Once closed, the OutputFile refuses further writes.
    EXPECT_EQ(out.Write("x"), kErrFileNotOpen);
  }
}

TEST(OutputFile, APipeIsWrittenAsItIsAndNeverWaitedFor) {
  test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // mkfifo's mode is reduced by the umask, so chmod sets exactly 0666 for the final mode check.
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  OutputFile out;
  // No reader: refused at once rather than waited for.
  EXPECT_EQ(out.Create(fifo, OutputFile::kModePrivate), kErrFileAccessDenied);
  // With a reader it is written, and its mode is not the file's to change.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The nonblocking reader opened above gives the pipe a reader, so opening it for writing
  // succeeds at once.
  ASSERT_EQ(out.Create(fifo, OutputFile::kModePrivate), 0);
  ASSERT_EQ(out.Write("ping"), 0);
  char buf[8] = {};
  // All four bytes arrive as written.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
  ::close(reader);
  EXPECT_EQ(out.Close(), 0);
  // Unlike a regular file, the pipe keeps 0666 after a kModePrivate request.
  EXPECT_EQ(ModeOf(fifo), 0666u);
}

TEST(OutputFile, TemporaryFilesArePrivateAndUnique) {
  test::TempDir dir;
  std::string first, second;
  OutputFile a, b;
  ASSERT_EQ(a.CreateTemp(dir.path(), "mime", first), 0);
  // The folder is given once without and once with a trailing slash; both must succeed with
  // distinct names.
  ASSERT_EQ(b.CreateTemp(dir.path() + "/", "mime", second), 0);
  EXPECT_NE(first, second);
  // rfind at position 0 tests that the name starts with the folder, a slash and the given prefix.
  EXPECT_EQ(first.rfind(dir.path() + "/mime", 0), 0u) << first;
  EXPECT_EQ(ModeOf(first), 0600u);
  ASSERT_EQ(a.Write("part"), 0);
  ASSERT_EQ(a.Close(), 0);
  EXPECT_EQ(test::ReadFile(first), "part");
  RemoveFile(first);
  RemoveFile(first);  // a missing file is no error
  // The file is gone after the repeated remove.
  EXPECT_NE(::access(first.c_str(), F_OK), 0);

  std::string none;
  // A missing folder is reported as kErrFileAccessDenied, and the name output stays empty.
  EXPECT_EQ(a.CreateTemp(dir.File("no-such-folder"), "x", none), kErrFileAccessDenied);
  EXPECT_TRUE(none.empty());
}

TEST(OutputFile, CreateNewNeverTouchesAnExistingName) {
  test::TempDir dir;
  const std::string taken = dir.Write("taken", "keep me");
  // The link points at target, which does not exist.
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("dangling").c_str()), 0);
  OutputFile out;
  EXPECT_EQ(out.CreateNew(taken, OutputFile::kModePrivate), kErrFileExists);
  EXPECT_EQ(test::ReadFile(taken), "keep me");
  // A dangling link is a taken name too: nothing is created at its target.
  EXPECT_EQ(out.CreateNew(dir.File("dangling"), OutputFile::kModePrivate), kErrFileExists);
  EXPECT_NE(::access(dir.File("target").c_str(), F_OK), 0);
  // A missing parent folder gives kErrFileAccessDenied rather than kErrFileExists.
  EXPECT_EQ(out.CreateNew(dir.File("none/x"), OutputFile::kModePrivate), kErrFileAccessDenied);

  const std::string fresh = dir.File("fresh");
  ASSERT_EQ(out.CreateNew(fresh, OutputFile::kModePrivate), 0);
  ASSERT_EQ(out.Write("new"), 0);
  ASSERT_EQ(out.Close(), 0);
  // A name that was free is created with the requested private mode.
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(test::ReadFile(fresh), "new");
}

TEST(FolderFiles, ListsRenamesAndDeletes) {
  test::TempDir dir;
  dir.Write("b.queued", "b");
  dir.Write("a.queued", "a");
  dir.Write("c.sent", "c");
  dir.Write("queued", "no dot");
  ASSERT_EQ(::mkdir(dir.File("d.queued").c_str(), 0700), 0);  // a folder is not listed
  ASSERT_EQ(::symlink(dir.File("a.queued").c_str(), dir.File("e.queued").c_str()), 0);  // nor a link
  std::vector<std::string> names;
  ASSERT_EQ(ListFiles(dir.path(), ".queued", names), 0);
  // Only regular files ending in the suffix are listed, in name order: b was written before a yet
  // comes second. The name "queued" without a dot and c.sent are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"a.queued", "b.queued"}));

  ASSERT_EQ(RenameFile(dir.File("a.queued"), dir.File("a.sending")), 0);
  EXPECT_EQ(test::ReadFile(dir.File("a.sending")), "a");
  // A source that no longer exists gives ENOENT itself, the same number DeleteFile gives below.
  EXPECT_EQ(RenameFile(dir.File("a.queued"), dir.File("x")), ENOENT);
  EXPECT_EQ(DeleteFile(dir.File("a.sending")), 0);
  EXPECT_EQ(DeleteFile(dir.File("a.sending")), ENOENT);
  EXPECT_FALSE(FileErrorText(ENOENT).empty());

  // The list is cleared on failure: it held two names before this call.
  EXPECT_EQ(ListFiles(dir.File("missing"), ".queued", names), ENOENT);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace crv::platform
