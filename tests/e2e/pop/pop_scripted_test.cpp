// POPS against scripted POP3 peers, for what dovecot will not send: a
// greeting with text after the APOP stamp, -ERR to RETR while a local file is
// set, a connection dropped in the middle of a message, a LIST line without a
// space, a refused STLS; and what the client must refuse before sending.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pop_host.h"
#include "support/net/scripted_line_peer.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

// Answers by the start of the command line; "+OK" for anything else.
ScriptedLinePeer::Answer Script(std::vector<std::pair<std::string, std::string>> replies) {
  // The replies are moved into the lambda, and the first prefix that matches wins. So a prefix
  // such as "RETR 1" would also answer "RETR 10", and the order of entries matters.
  return [replies = std::move(replies)](const std::string& line) -> std::string {
    for (const auto& [prefix, reply] : replies)
      if (line.rfind(prefix, 0) == 0) return reply;
    return "+OK\r\n";
  };
}

TEST(PopScripted, ApopHashesTheStampUpToItsFirstClosingBracket) {
  // RFC 1939's example, with text after the stamp.
  ScriptedLinePeer peer(Script({}), "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us> see you\r\n");
  PopHost host;
  // Mode 3 is used for every plain-text peer in this file, and method 3 is the APOP login. The
  // expected line depends only on the bracketed stamp, not on the text after it.
  host.Point(peer.port(), 3, "mrose", "tanstaaf", 3);
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  host.SetInt(POPS_PROP_CONNECTED, 0);
  EXPECT_EQ(peer.Received(), "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\n");
}

TEST(PopScripted, ApopWithoutStampFailsBeforeSending) {
  ScriptedLinePeer peer(Script({}), "+OK no stamp here\r\n");
  PopHost host;
  host.Point(peer.port(), 3, "mrose", "tanstaaf", 3);
  // 175 is returned with nothing sent, so the missing stamp is detected from the greeting alone,
  // before even the user name goes out.
  EXPECT_EQ(host.Do(POPS_METHOD_CONNECT), 175);
  EXPECT_EQ(host.LastError(), "APOP timestamp not found.");
  host.SetInt(POPS_PROP_CONNECTED, 0);
  EXPECT_EQ(peer.Received(), "");
}

TEST(PopScripted, ErrToRetrLeavesTheLocalFileAlone) {
  ScriptedLinePeer peer(Script({{"RETR", "-ERR no such message\r\n"}}), "+OK ready\r\n");
  TempDir dir;
  const std::string file = dir.Write("keep.eml", "keep me");
  PopHost host;
  host.Point(peer.port(), 3, "u", "p");
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  host.SetText(POPS_PROP_LOCALFILE, file);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 9);
  // The -ERR text becomes LastError, and no StartTransfer event fires. The file keeps its old
  // content, so it is not rewritten before a positive reply.
  EXPECT_EQ(host.Do(POPS_METHOD_RETRIEVE), 171);
  EXPECT_EQ(host.LastError(), "-ERR no such message");
  EXPECT_EQ(ReadFile(file), "keep me");
  EXPECT_TRUE(host.EventsOf(POPS_EVENT_STARTTRANSFER).empty());
  // Still in step with the server.
  EXPECT_EQ(host.Do(POPS_METHOD_DELETE), 0) << host.LastError();
  host.SetInt(POPS_PROP_CONNECTED, 0);
  // With the default method 0, the login is a USER line then a PASS line.
  EXPECT_EQ(peer.Received(), "USER u\r\nPASS p\r\nRETR 9\r\nDELE 9\r\n");
}

TEST(PopScripted, DropInTheMiddleOfAMessageLeavesNoStaleState) {
  TempDir dir;
  const std::string file = dir.File("partial.eml");
  PopHost host;
  {
    // The RETR reply stops after one body line with no terminating dot, and "<close>" makes this
    // peer end the connection there.
    ScriptedLinePeer first(Script({{"RETR", "+OK\r\nSubject: x\r\n\r\npartial line\r\n<close>"}}), "+OK first\r\n");
    host.Point(first.port(), 3, "u", "p");
    ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
    host.SetText(POPS_PROP_LOCALFILE, file);
    host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
    // The broken transfer gives 301, leaves the component disconnected, and fires no EndTransfer.
    EXPECT_EQ(host.Do(POPS_METHOD_RETRIEVE), 301);
    EXPECT_EQ(host.GetInt(POPS_PROP_CONNECTED), 0);
    EXPECT_TRUE(host.EventsOf(POPS_EVENT_ENDTRANSFER).empty());
    first.Received();
  }
  // Only the body line reaches the file; the header line and the blank line before the body do
  // not.
  EXPECT_EQ(ReadFile(file), "partial line\r\n") << "what arrived was written and the file closed";

  // A new session: its greeting and replies are replies, not the rest of the old message.
  ScriptedLinePeer second(Script({{"STAT", "+OK 4 400\r\n"}}), "+OK second\r\n");
  // ClearEvents empties the recorded events, but transferEvents is a PopHost field and keeps its
  // count from the first session.
  host.ClearEvents();
  // Only the port changes; the host, user and password set by Point stay.
  host.SetInt(POPS_PROP_SERVERPORT, second.port());
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  // The peer answers STAT with 4 messages and 400 bytes, and CONNECT puts these into MESSAGECOUNT
  // and MAILBOXSIZE.
  EXPECT_EQ(host.GetInt(POPS_PROP_MESSAGECOUNT), 4);
  EXPECT_EQ(host.GetInt64(POPS_PROP_MAILBOXSIZE), 400);
  EXPECT_EQ(host.transferEvents, 1) << "only the partial line of the first session";
  // Direction 1 is the received lines. The first one must be the new greeting, not a leftover line
  // of the old message.
  std::vector<std::string> received = host.Trace(1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "+OK second");
  host.SetInt(POPS_PROP_CONNECTED, 0);
}

TEST(PopScripted, ListLinesWithAndWithoutSpace) {
  ScriptedLinePeer peer(
      Script({{"LIST", "+OK 2 messages\r\n7\r\n8 80\r\n.\r\n"}, {"UIDL", "+OK\r\n1 abc\r\n2\tdef\r\n.\r\n"}}),
      "+OK ready\r\n");
  PopHost host;
  host.Point(peer.port(), 3, "u", "p");
  // On a disconnected host the list method connects first, so no separate CONNECT is needed.
  ASSERT_EQ(host.Do(POPS_METHOD_LISTMESSAGESIZES), 0) << host.LastError();  // connects first
  ASSERT_EQ(host.Do(POPS_METHOD_LISTMESSAGEUIDS), 0) << host.LastError();
  auto entries = host.EventsOf(POPS_EVENT_MESSAGELISTENTRY);
  ASSERT_EQ(entries.size(), 4u);
  // "7" has no size and gives 0. "2\tdef" accepts a tab as the separator. LIST entries have empty
  // text, and UIDL entries have size 0.
  const std::vector<std::tuple<intptr_t, std::string, intptr_t>> expected = {
      {7, "", 0}, {8, "", 80}, {1, "abc", 0}, {2, "def", 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].numbers[0], std::get<0>(expected[i])) << i;
    EXPECT_EQ(entries[i].texts[0], std::get<1>(expected[i])) << i;
    EXPECT_EQ(entries[i].numbers[1], std::get<2>(expected[i])) << i;
  }
  host.SetInt(POPS_PROP_CONNECTED, 0);
}

TEST(PopScripted, RefusedStlsClosesTheConnectionBeforeAnyLogIn) {
  ScriptedLinePeer peer(Script({{"STLS", "-ERR not now\r\n"}}), "+OK ready\r\n");
  PopHost host;
  // Mode 2 sends STLS right after the greeting. A -ERR to it gives 171 and disconnects, and the
  // peer receives only that one line.
  host.Point(peer.port(), 2, "u", "secret");
  EXPECT_EQ(host.Do(POPS_METHOD_CONNECT), 171);
  EXPECT_EQ(host.LastError(), "-ERR not now");
  EXPECT_EQ(host.GetInt(POPS_PROP_CONNECTED), 0);
  EXPECT_EQ(peer.Received(), "STLS\r\n");
}

TEST(PopScripted, LineBreaksInCredentialsAreRefusedBeforeSending) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u\r\nDELE 1", "p"}, {"u", "p\r\nDELE 1"}, {"u\nx", "p"}, {"u", "p\rx"}};
  // Methods 0, 3 and 4 are each tried with every case. The greeting carries a stamp, so method 3
  // gets past the stamp check and reaches the credential check.
  for (int method : {0, 3, 4}) {
    for (const auto& [user, password] : cases) {
      SCOPED_TRACE(std::to_string(method) + " " + user);
      ScriptedLinePeer peer(Script({}), "+OK ready <1.2@x>\r\n");
      PopHost host;
      host.Point(peer.port(), 3, user, password, method);
      // Each CR or LF in a user name or password is refused with 10022, and neither the smuggled
      // DELE nor any PASS reaches the peer.
      EXPECT_EQ(host.Do(POPS_METHOD_CONNECT), 10022);
      host.SetInt(POPS_PROP_CONNECTED, 0);
      EXPECT_EQ(peer.Received().find("DELE"), std::string::npos);
      EXPECT_EQ(peer.Received().find("PASS"), std::string::npos);
    }
  }
}

TEST(PopScripted, BusyAndInterruptFromAnEvent) {
  std::string message = "+OK\r\nSubject: s\r\n\r\n";
  // Fifty body lines give fifty TRANSFER events; the header line is not counted.
  for (int i = 0; i < 50; ++i) message += "line " + std::to_string(i) + "\r\n";
  message += ".\r\n";
  ScriptedLinePeer peer(Script({{"RETR 1", message}, {"RETR 2", "+OK\r\nSubject: t\r\n\r\nfirst\r\n"}}),
                        "+OK ready\r\n");
  PopHost host;
  host.Point(peer.port(), 3, "u", "p");
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  int busy = 0;
  std::string busyText;
  // The handler runs inside RETRIEVE. Its DELETE is refused as busy, and the busy != 0 guard stops
  // the attempt from repeating on later lines.
  host.onEvent = [&](int id, void**, int*) {
    if (id != POPS_EVENT_TRANSFER || busy != 0) return;
    busy = host.Do(POPS_METHOD_DELETE);
    busyText = host.LastError();
  };
  host.SetInt(POPS_PROP_MESSAGENUMBER, 1);
  ASSERT_EQ(host.Do(POPS_METHOD_RETRIEVE), 0) << host.LastError();
  EXPECT_EQ(busy, 174);
  EXPECT_EQ(busyText, "Busy performing current action.");
  EXPECT_EQ(host.transferEvents, 50);

  // Message 2 never ends: the interrupt from its first line ends the wait.
  host.onEvent = [&](int id, void**, int*) {
    // Message 2 has no terminating dot, so without the interrupt RETRIEVE would wait for the
    // 10-second timeout.
    if (id == POPS_EVENT_TRANSFER) host.Do(POPS_METHOD_INTERRUPT);
  };
  host.SetInt(POPS_PROP_MESSAGENUMBER, 2);
  EXPECT_EQ(host.Do(POPS_METHOD_RETRIEVE), 301);
  EXPECT_EQ(host.LastError(), "Interrupted.");
  // After the interrupt the component reports itself idle again and can take new calls.
  EXPECT_EQ(host.GetInt(POPS_PROP_IDLE), 1);
  host.onEvent = nullptr;
  host.SetInt(POPS_PROP_CONNECTED, 0);
  // The DELETE refused while busy never produced a DELE on the wire.
  EXPECT_EQ(peer.Received().find("DELE"), std::string::npos) << "nothing was sent while busy";
}

TEST(PopScripted, AfterATimeoutInAMessageRepliesAreRepliesAgain) {
  // Message 3 never ends; the reply to the next command must not be taken as its text.
  ScriptedLinePeer peer(Script({{"RETR 3", "+OK\r\nSubject: t\r\n\r\nfirst\r\n"}, {"NOOP", "+OK noop\r\n"}}),
                        "+OK ready\r\n");
  PopHost host;
  host.Point(peer.port(), 3, "u", "p");
  ASSERT_EQ(host.Do(POPS_METHOD_CONNECT), 0) << host.LastError();
  // A timeout of 1 makes the never-ending message 3 fail quickly.
  host.SetInt(POPS_PROP_TIMEOUT, 1);
  host.SetInt(POPS_PROP_MESSAGENUMBER, 3);
  EXPECT_EQ(host.Do(POPS_METHOD_RETRIEVE), 301);
  EXPECT_EQ(host.LastError(), "Timeout.");
  EXPECT_EQ(host.transferEvents, 1);
  // Setting COMMAND sends a raw line. Its reply lands in LASTREPLY while transferEvents stays at
  // 1, so the reply was not read as message text.
  EXPECT_EQ(host.SetText(POPS_PROP_COMMAND, "NOOP"), 0) << host.LastError();
  EXPECT_EQ(host.GetText(POPS_PROP_LASTREPLY), "+OK noop");
  EXPECT_EQ(host.transferEvents, 1);
  host.SetInt(POPS_PROP_CONNECTED, 0);
}

}  // namespace
}  // namespace crv::test
