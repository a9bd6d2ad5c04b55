// The queue folder: names in their pattern, never replacing a queued
// message, private files; replay reads command lines, then the rest raw.
#include "text/smtp_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::text {
namespace {

// Both numbers go into the pattern "<a>l_<b>l0.queued", and 4294967295, the largest 32-bit
// unsigned value, is printed in full. Join adds a slash only when the folder lacks one.
// WithExtension replaces the extension of the last name and appends when that name has none, even
// if the folder name has a dot.
TEST(SmtpQueueFolder, NamesAndExtensions) {
  EXPECT_EQ(SmtpQueueFolder::FileName(1234, 5678), "1234l_5678l0.queued");
  EXPECT_EQ(SmtpQueueFolder::FileName(4294967295u, 0), "4294967295l_0l0.queued");
  EXPECT_EQ(SmtpQueueFolder::Join("/q", "a"), "/q/a");
  EXPECT_EQ(SmtpQueueFolder::Join("/q/", "a"), "/q/a");
  EXPECT_EQ(SmtpQueueFolder::WithExtension("/q/1l_2l0.queued", ".sending"), "/q/1l_2l0.sending");
  EXPECT_EQ(SmtpQueueFolder::WithExtension("/q.d/name", ".sent"), "/q.d/name.sent");
}

TEST(SmtpQueueWriter, TakenNamesAreSkippedAndFilesArePrivate) {
  test::TempDir dir;
  // Because the first name is taken, Create moves on: the two writers get 101 and 102, and a
  // trailing slash on the folder yields the same names.
  dir.Write("7l_100l0.queued", "an earlier message");
  ErrorState err;
  SmtpQueueWriter first, second;
  ASSERT_EQ(first.Create(dir.path(), 7, 100, err), kOk) << err.text;
  ASSERT_EQ(second.Create(dir.path() + "/", 7, 100, err), kOk) << err.text;
  EXPECT_EQ(first.path(), dir.File("7l_101l0.queued"));
  EXPECT_EQ(second.path(), dir.File("7l_102l0.queued"));
  ASSERT_EQ(first.Write("MAIL FROM:<a@x>\r\n", err), kOk);
  ASSERT_EQ(first.Close(err), kOk);
  // The earlier file keeps its content, so Create did not open an existing name for writing.
  EXPECT_EQ(test::ReadFile(dir.File("7l_100l0.queued")), "an earlier message");
  EXPECT_EQ(test::ReadFile(first.path()), "MAIL FROM:<a@x>\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(first.path().c_str(), &st), 0);
  // Only the owner's read and write bits are set among the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unfinished message leaves no file behind.
  const std::string unfinished = second.path();
  // Discard removes the unfinished file; ReadFile gives empty text for it here.
  second.Discard();
  EXPECT_TRUE(test::ReadFile(unfinished).empty());
  std::vector<std::string> paths;
  // List then sees only the earlier file and the one that was closed, in this order.
  ASSERT_EQ(SmtpQueueFolder::List(dir.path(), paths, err), kOk);
  EXPECT_EQ(paths, (std::vector<std::string>{dir.File("7l_100l0.queued"), dir.File("7l_101l0.queued")}));
}

TEST(SmtpQueueWriter, FailuresCarryTheirCodesAndTexts) {
  test::TempDir dir;
  ErrorState err;
  SmtpQueueWriter writer;
  // Create in a folder that doesn't exist fails with kErrQueueFolder, and its text starts with the
  // "Can't open queue file [" prefix and ends with a period.
  EXPECT_EQ(writer.Create(dir.File("missing"), 1, 2, err), kErrQueueFolder);
  EXPECT_EQ(err.text.rfind("Can't open queue file [", 0), 0u) << err.text;
  EXPECT_EQ(err.text.back(), '.');
  // A writer whose Create failed refuses writes with its own code.
  EXPECT_EQ(writer.Write("x", err), kErrQueueFileInvalid);
  // paths starts non-empty to show that a failed List clears it.
  std::vector<std::string> paths{"stale"};
  EXPECT_EQ(SmtpQueueFolder::List(dir.File("missing"), paths, err), kErrQueueFolder);
  EXPECT_EQ(err.text, "Can't open queue folder");
  EXPECT_TRUE(paths.empty());
}

TEST(SmtpQueueReader, LinesUpToDataThenTheRestAsItIs) {
  test::TempDir dir;
  std::string body(100000, 'b');
  body += "\r\n.\r\n";
  // The second line ends in a bare LF; ReadLine accepts it and strips either ending.
  const std::string path = dir.Write("m.queued", "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\nDATA\r\nSubject: s\r\n\r\n" + body);
  ErrorState err;
  SmtpQueueReader reader;
  ASSERT_EQ(reader.Open(path, err), kOk);
  std::vector<std::string> lines;
  std::string line;
  bool got = false;
  do {
    // Each ReadLine returns 0 and sets got; reading lines stops at DATA because what follows is
    // taken raw.
    ASSERT_EQ(reader.ReadLine(line, got), 0);
    ASSERT_TRUE(got);
    lines.push_back(line);
  } while (line != "DATA");
  EXPECT_EQ(lines, (std::vector<std::string>{"MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}));
  std::string rest;
  char buf[4096];
  // ReadRaw in 4096-byte pieces until it fails or returns no bytes; the 100000-byte body needs
  // many calls, and the bytes after DATA come back unchanged, dot line included, so nothing
  // buffered while reading lines is lost.
  for (size_t n = 0; reader.ReadRaw(buf, sizeof buf, n) == 0 && n > 0;) rest.append(buf, n);
  EXPECT_EQ(rest, "Subject: s\r\n\r\n" + body);

  // A missing file fails with the same code and prefix as a failed Create.
  EXPECT_EQ(reader.Open(dir.File("gone.queued"), err), kErrQueueFolder);
  EXPECT_EQ(err.text.rfind("Can't open queue file [", 0), 0u) << err.text;
}

}  // namespace
}  // namespace crv::text
