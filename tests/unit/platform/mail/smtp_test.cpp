/*
 * Drives the SMTP client against a scripted FakeSmtpServer and compares what that server recorded.
 * A test usually scripts the replies, opens a session, perhaps sends a message, and then reads the
 * commands, the raw lines or the message data. Reading the record joins the server thread, which
 * normally runs until the client hangs up, so the session has to be gone by then; the inner scopes
 * are there for that. Authentication tests also check that the password stays out of places where
 * it doesn't belong.
 */
#include "platform/mail/smtp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_smtp.hpp"

namespace corvane::platform::mail {
namespace {

using testing::FakeSmtpServer;
using testing::Script;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The fake server does not verify these; the tests compare the recorded lines with them.
constexpr char kUser[] = "tim";
constexpr char kPassword[] = "tanstaaftanstaaf";
// Base64 of "\0tim\0tanstaaftanstaaf" and of the password alone.
constexpr char kPlainCredentials[] = "AHPhaCR3TV3pqTMnNmOrzfY9OVBn";
constexpr char kPasswordBase64[] = "dGFgk8VlBCX5JW6ceCQkCe==";
// Both mailboxes carry a display name, so the recorded MAIL and RCPT lines prove that just the
// address goes into the envelope.
constexpr char kFrom[] = "Corvane <corvane@localhost>";
constexpr char kTo[] = "\"Jean\" <jean@example.org>";

SmtpOptions Options(const FakeSmtpServer& server, std::string host = "127.0.0.1") {
  return {.host = std::move(host), .port = server.port()};
}

// Takes the options by value, so the caller's copy stays without a login.
SmtpOptions WithLogin(SmtpOptions options) {
  options.username = kUser;
  options.password = kPassword;
  return options;
}

// Fails the test when a secret shows up in what the client sent or said.
void ExpectNoSecret(const Lines& lines, const std::string& error) {
  for (const std::string& line : lines) {
    // The password is searched for in three forms because PLAIN and LOGIN send it as base64, where
    // the clear text would not be found.
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    EXPECT_EQ(line.find(kPlainCredentials), std::string::npos) << line;
    EXPECT_EQ(line.find(kPasswordBase64), std::string::npos) << line;
  }
  EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
  EXPECT_EQ(error.find(kPlainCredentials), std::string::npos) << error;
  EXPECT_EQ(error.find(kPasswordBase64), std::string::npos) << error;
}

TEST(SmtpSession, SendsOneMessageAndQuits) {
  FakeSmtpServer server({});
  {
    // The scope ends the session before server.Commands() waits for the server thread. With the
    // connection still open that wait would not return.
    auto [session, err] = SmtpSession::Open(Options(server));
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(session->Encrypted());
    Error sent = session->Send(kFrom, kTo, "Subject: hi\r\n\r\nbody\r\n");
    EXPECT_FALSE(sent) << sent.message();
    session->Quit();
  }
  EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "MAIL FROM:<corvane@localhost>",
                                      "RCPT TO:<jean@example.org>", "DATA", "QUIT"}));
  EXPECT_EQ(server.Data(), "Subject: hi\r\n\r\nbody\r\n.\r\n");
}

TEST(SmtpSession, DotStuffsLinesThatBeginWithADot) {
  FakeSmtpServer server({});
  {
    auto [session, err] = SmtpSession::Open(Options(server));
    ASSERT_FALSE(err) << err.message();
    // A line that begins with a dot gets one more, so that "." in the text cannot end the message
    // early: "..two" is sent as "...two". A bare LF becomes CR LF, and a missing final line break
    // is added before the closing dot.
    ASSERT_FALSE(session->Send(kFrom, kTo, ".first\r\nmiddle\r\n.\r\n..two\r\nbare\nlf\r\nlast"));
  }
  EXPECT_EQ(server.Data(), "..first\r\nmiddle\r\n..\r\n...two\r\nbare\r\nlf\r\nlast\r\n.\r\n");
  // Quit was not called here, so the command comes from the destruction of the session.
  EXPECT_EQ(server.Commands().back(), "QUIT");
}

// The order of preference is CRAM-MD5, PLAIN, LOGIN, whatever order the server lists them in. A
// list with none of them still tries PLAIN, and XLOGIN counts as LOGIN.
TEST(SmtpSession, ChoosesTheMechanismFromTheAuthLine) {
  // The second line is base64 of the user name, a space and the hex HMAC-MD5 of the challenge
  // keyed with the password, so it changes if the challenge in cram_replies does.
  const Lines cram = {"AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"};
  const std::vector<std::string> cram_replies = {
      "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "235 ok"};
  const Lines plain = {std::string("AUTH PLAIN ") + kPlainCredentials};
  const Lines login = {"AUTH LOGIN", "dGlt", kPasswordBase64};
  const std::vector<std::string> login_replies = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"};
  const struct {
    std::string auth_line;
    std::vector<std::string> replies;
    Lines want;
  } cases[] = {
      {"PLAIN LOGIN CRAM-MD5", cram_replies, cram},
      {"CRAM-MD5", cram_replies, cram},
      {"LOGIN PLAIN", {"235 ok"}, plain},
      {"PLAIN", {"235 ok"}, plain},
      {"XOAUTH2 GSSAPI", {"235 ok"}, plain},
      {"LOGIN", login_replies, login},
      {"XLOGIN", login_replies, login},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_line);
    FakeSmtpServer server({.ehlo = "250-fake.test\r\n250 AUTH " + c.auth_line, .auth = c.replies});
    {
      auto [session, err] = SmtpSession::Open(WithLogin(Options(server)));
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(session->Send(kFrom, kTo, "x"));
    }
    Lines want = {"EHLO localhost"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // Lines() records everything received, so the message text "x" and the closing dot appear
    // between DATA and QUIT.
    want.insert(want.end(), {"MAIL FROM:<corvane@localhost>", "RCPT TO:<jean@example.org>", "DATA",
                             "x", ".", "QUIT"});
    EXPECT_EQ(server.Lines(), want);
  }
}

TEST(SmtpSession, EmptyUsernameSendsNoAuth) {
  FakeSmtpServer server({.ehlo = "250-fake.test\r\n250 AUTH PLAIN LOGIN"});
  SmtpOptions options = Options(server);
  // A password without a user name must not start a login, even though the server offers two
  // mechanisms.
  options.password = kPassword;
  {
    auto [session, err] = SmtpSession::Open(options);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(session->Send(kFrom, kTo, "x"));
  }
  for (const std::string& command : server.Commands()) {
    EXPECT_FALSE(command.starts_with("AUTH")) << command;
  }
  ExpectNoSecret(server.Lines(), "");
}

TEST(SmtpSession, KeepsThePasswordOffPlainConnectionsToOtherHosts) {
  for (const std::string auth : {"PLAIN LOGIN", "LOGIN", "PLAIN"}) {
    SCOPED_TRACE(auth);
    FakeSmtpServer server({.ehlo = "250-fake.test\r\n250 AUTH " + auth, .auth = {"235 ok"}},
                          "127.0.0.2");
    auto [session, err] = SmtpSession::Open(WithLogin(Options(server, "127.0.0.2")));
    ASSERT_TRUE(err);
    // A failed open yields no session, so the connection is closed already and the record can be
    // read without an inner scope.
    EXPECT_EQ(session, nullptr);
    // The client leaves before any AUTH line; a refusal after sending the credentials would come
    // too late.
    EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "QUIT"}));
    ExpectNoSecret(server.Lines(), err.message());
  }
  // CRAM-MD5 never sends the password, so it may run without TLS.
  FakeSmtpServer server(
      {.ehlo = "250-fake.test\r\n250 AUTH CRAM-MD5 PLAIN", .auth = {"334 PDEyMzQ+", "235 ok"}},
      "127.0.0.2");
  {
    auto [session, err] = SmtpSession::Open(WithLogin(Options(server, "127.0.0.2")));
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(server.Commands().at(1), "AUTH CRAM-MD5");
  ExpectNoSecret(server.Lines(), "");
}

// The exemption covers both loopback addresses and the name localhost, with the password sent by
// PLAIN without TLS.
TEST(SmtpSession, LocalHostsMayTakeThePasswordInTheClear) {
  const struct {
    const char* host;
    const char* listen;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Held by pointer because the constructor throws when it cannot listen, and the server must
    // outlive the try block.
    std::unique_ptr<FakeSmtpServer> server;
    try {
      server = std::make_unique<FakeSmtpServer>(
          Script{.ehlo = "250-fake.test\r\n250 AUTH PLAIN", .auth = {"235 ok"}}, c.listen);
    } catch (const std::runtime_error& e) {
      // The skip leaves the whole test, but ::1 is the last row, so the IPv4 rows have been
      // checked by then.
      GTEST_SKIP() << e.what();  // no IPv6 loopback here
    }
    {
      auto [session, err] = SmtpSession::Open(WithLogin(Options(*server, c.host)));
      ASSERT_FALSE(err) << err.message();
    }
    EXPECT_EQ(server->Commands(),
              (Lines{"EHLO localhost", std::string("AUTH PLAIN ") + kPlainCredentials, "QUIT"}));
  }
}

// The client answers by what a prompt says, not by its position, so reversed prompts get the
// password first. An unknown, undecodable or third prompt is cancelled with "*", while a 535 has
// already ended the exchange and needs no cancel.
TEST(SmtpSession, LoginAnswersOnlyItsTwoPrompts) {
  const struct {
    std::vector<std::string> replies;
    bool opens;
    Lines want;
  } cases[] = {
      {{"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"},
       true,
       {"EHLO localhost", "AUTH LOGIN", "dGlt", kPasswordBase64, "QUIT"}},
      {{"334 UGFzc3dvcmQ6", "334 VXNlcm5hbWU6", "235 ok"},
       true,
       {"EHLO localhost", "AUTH LOGIN", kPasswordBase64, "dGlt", "QUIT"}},
      // aiosmtpd-style "User Name\0" prompt: not ours to answer.
      {{"334 VXNlciBOYW1lAA=="}, false, {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
      {{"334 VXNlcm5hbWU6", "334 UGFzc2NvZGU6"},
       false,
       {"EHLO localhost", "AUTH LOGIN", "dGlt", "*", "QUIT"}},
      {{"334 !!!"}, false, {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
      {{"334 VXNlcm5hbWU6", "334 VXNlcm5hbWU6", "334 VXNlcm5hbWU6"},
       false,
       {"EHLO localhost", "AUTH LOGIN", "dGlt", "dGlt", "*", "QUIT"}},
      {{"334 VXNlcm5hbWU6", "535 5.7.8 no such user"},
       false,
       {"EHLO localhost", "AUTH LOGIN", "dGlt", "QUIT"}},
  };
  for (const auto& c : cases) {
    FakeSmtpServer server({.ehlo = "250-fake.test\r\n250 AUTH LOGIN", .auth = c.replies});
    // The rest of the result is a temporary that dies with this statement, so a session that did
    // open has quit before the lines are read.
    Error err = SmtpSession::Open(WithLogin(Options(server))).err;
    EXPECT_EQ(err.ok(), c.opens) << err.message();
    EXPECT_EQ(server.Lines(), c.want);
    // Rows that open have rightly sent the password, so the search makes sense just for the failed
    // ones.
    if (!c.opens) ExpectNoSecret(server.Lines(), err.message());
  }
}

TEST(SmtpSession, RefusedAuthenticationIsAnErrorWithoutTheSecret) {
  // A hostile server that echoes what it was sent.
  FakeSmtpServer server(
      {.ehlo = "250-fake.test\r\n250 AUTH PLAIN",
       .auth = {std::string("535 5.7.8 rejected ") + kPlainCredentials + " " + kPassword}});
  auto [session, err] = SmtpSession::Open(WithLogin(Options(server)));
  ASSERT_TRUE(err);
  // The server's own code and text must survive in the error, with the echoed credentials taken
  // out.
  EXPECT_NE(err.message().find("535 5.7.8 rejected"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kPassword), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kPlainCredentials), std::string::npos) << err.message();
  EXPECT_EQ(server.Commands().back(), "QUIT");
}

// Each row refuses a later step, and nothing but QUIT may follow the refusal. The commands for "."
// match those for DATA because Commands() leaves out the message content.
TEST(SmtpSession, RefusalsEndTheExchangeWithQuit) {
  const struct {
    std::string verb, reply;
    Lines want;
  } cases[] = {
      {"MAIL", "550 5.1.0 sender rejected", {"EHLO localhost", "MAIL FROM:<corvane@localhost>"}},
      {"RCPT",
       "550 5.1.1 no such user",
       {"EHLO localhost", "MAIL FROM:<corvane@localhost>", "RCPT TO:<jean@example.org>"}},
      {"DATA",
       "554 5.3.0 no",
       {"EHLO localhost", "MAIL FROM:<corvane@localhost>", "RCPT TO:<jean@example.org>", "DATA"}},
      {".",
       "552 5.3.4 message too big",
       {"EHLO localhost", "MAIL FROM:<corvane@localhost>", "RCPT TO:<jean@example.org>", "DATA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    FakeSmtpServer server({.replies = {{c.verb, c.reply}}});
    {
      auto [session, err] = SmtpSession::Open(Options(server));
      ASSERT_FALSE(err) << err.message();
      Error sent = session->Send(kFrom, kTo, "x");
      ASSERT_TRUE(sent);
      // The error is the server's reply word for word, with no text added.
      EXPECT_EQ(sent.message(), c.reply);
    }
    Lines want = c.want;
    want.push_back("QUIT");
    EXPECT_EQ(server.Commands(), want);
  }
}

// A refusing greeting gets QUIT without EHLO. A refused EHLO is retried as HELO, and the session
// fails if that is refused too. A greeting of several lines is read to its last line before the
// client speaks.
TEST(SmtpSession, GreetingAndHello) {
  const struct {
    Script script;
    bool opens;
    Lines want;
  } cases[] = {
      {{.greeting = "554 5.3.2 go away"}, false, {"QUIT"}},
      {{.ehlo = "502 5.5.1 no EHLO here"}, true, {"EHLO localhost", "HELO localhost", "QUIT"}},
      {{.ehlo = "502 no", .replies = {{"HELO", "501 no"}}},
       false,
       {"EHLO localhost", "HELO localhost", "QUIT"}},
      {{.greeting = "220-fake.test first\r\n220-second\r\n220 third"},
       true,
       {"EHLO localhost", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.greeting + " / " + c.script.ehlo);
    FakeSmtpServer server(c.script);
    {
      auto [session, err] = SmtpSession::Open(Options(server));
      EXPECT_EQ(err.ok(), c.opens) << err.message();
    }
    EXPECT_EQ(server.Commands(), c.want);
  }
}

// The keyword is in lower case here and neither on the first nor on the last line, so matching
// must ignore case and look at the whole reply.
TEST(SmtpSession, ExtensionsComeFromAnyLineOfTheEhloReply) {
  // STARTTLS and AUTH from a HELO-only server do not exist; from a multi-line EHLO they do.
  FakeSmtpServer server({.ehlo = "250-fake.test\r\n250-SIZE 1000\r\n250-auth LOGIN\r\n250 HELP",
                         .auth = {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"}});
  {
    auto [session, err] = SmtpSession::Open(WithLogin(Options(server)));
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "AUTH LOGIN", "QUIT"}));
}

TEST(SmtpSession, MalformedRepliesAreErrors) {
  // In order: no code at all, too few characters, a code that changes between lines of one reply,
  // and a code with a letter in it.
  for (const std::string greeting : {"hello there", "22", "220-a\r\n250 b", "2x0 ok"}) {
    SCOPED_TRACE(greeting);
    FakeSmtpServer server({.greeting = greeting});
    // Declared after the server and so destroyed before it, which lets the server's destructor
    // join its thread.
    auto [session, err] = SmtpSession::Open(Options(server));
    EXPECT_TRUE(err);
    EXPECT_NE(err.message().find("malformed"), std::string::npos) << err.message();
  }
}

TEST(SmtpSession, FailedUpgradeIsAnError) {
  const std::string offers = "250-fake.test\r\n250-STARTTLS\r\n250 AUTH PLAIN";
  {
    // The fake answers STARTTLS with 454 by default.
    FakeSmtpServer server({.ehlo = offers});
    auto [session, err] = SmtpSession::Open(WithLogin(Options(server)));
    EXPECT_TRUE(err);
    // After a refused upgrade the client quits instead of logging in over plain text, although
    // PLAIN was offered and the host is local.
    EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "STARTTLS", "QUIT"}));
    ExpectNoSecret(server.Lines(), err.message());
  }
  // Plain text where the TLS handshake should be, or no handshake at all.
  const Script broken[] = {
      {.ehlo = offers, .replies = {{"STARTTLS", "220 go ahead\r\nnot TLS at all"}}},
      {.ehlo = offers, .replies = {{"STARTTLS", "220 go ahead"}}, .close_after = "STARTTLS"},
  };
  for (const Script& script : broken) {
    FakeSmtpServer server(script);
    auto [session, err] = SmtpSession::Open(WithLogin(Options(server)));
    EXPECT_TRUE(err);
    const Lines commands = server.Commands();
    // Once the server has said 220 the connection belongs to TLS, so a failed handshake is not
    // followed by a plain QUIT.
    EXPECT_EQ(commands, (Lines{"EHLO localhost", "STARTTLS"}));
    ExpectNoSecret(server.Lines(), err.message());
  }
}

// The first two scripts stall while the session is opened, the other two during Send. The server
// goes on reading in each case, so the client sees silence and not a closed connection.
TEST(SmtpSession, ServerThatStopsAnsweringTimesOut) {
  const struct {
    Script script;
    bool opens;
  } cases[] = {
      {{.greeting = ""}, false},
      {{.silent_from = "EHLO"}, false},
      {{.silent_from = "MAIL"}, true},
      {{.silent_from = "."}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.silent_from);
    FakeSmtpServer server(c.script);
    SmtpOptions options = Options(server);
    // Keeps the test short, since each row has to wait for a full timeout.
    options.reply_timeout = 200ms;
    auto [session, err] = SmtpSession::Open(options);
    ASSERT_EQ(err.ok(), c.opens) << err.message();
    if (session) err = session->Send(kFrom, kTo, "x");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
    // Closes the connection before Connected() joins the server thread, which reads until the
    // client has gone.
    session.reset();
    EXPECT_TRUE(server.Connected());
  }
}

// Both addresses are parsed before the first command of the message. A valid sender with a bad
// recipient therefore produces no MAIL either, and the session ends with EHLO and QUIT alone.
TEST(SmtpSession, UnparsableAddressesSendNothing) {
  const struct {
    std::string from, to;
  } cases[] = {{kFrom, ""},
               {kFrom, "\"Jean\" <>"},
               {"", kTo},
               {"corvane", kTo},
               {kFrom, "\"Jean\" <jean@example.org>\r\nRCPT TO:<x@y>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " / " + c.to);
    FakeSmtpServer server({});
    {
      auto [session, err] = SmtpSession::Open(Options(server));
      ASSERT_FALSE(err);
      EXPECT_TRUE(session->Send(c.from, c.to, "x"));
    }
    EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "QUIT"}));
  }
}

TEST(SmtpSession, ConnectFailures) {
  // A port that was just free: nothing listens on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system for a free one; getsockname then tells which it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int closed_port = ntohs(addr.sin_port);
  ::close(fd);

  // 70000 and -1 do not fit in 16 bits and must be refused as they are. Cut to 16 bits, 70000
  // would silently become 70000 - 65536 = 4464.
  for (int64_t port : {int64_t{closed_port}, int64_t{70000}, int64_t{-1}}) {
    SCOPED_TRACE(port);
    auto [session, err] = SmtpSession::Open({.host = "127.0.0.1", .port = port});
    EXPECT_TRUE(err);
    // The error names the port as it was given, so a wrong setting can be recognised from the
    // message.
    EXPECT_NE(err.message().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << err.message();
  }
  // An empty host is an error too, not a request for some default.
  auto [session, err] = SmtpSession::Open({.host = "", .port = 25});
  EXPECT_TRUE(err);
}

TEST(SmtpSession, DestroyingAnOpenSessionQuits) {
  FakeSmtpServer server({});
  {
    auto [session, err] = SmtpSession::Open(Options(server));
    ASSERT_FALSE(err);
  }
  // Leaving the scope without Quit still ends the conversation in an orderly way.
  EXPECT_EQ(server.Commands(), (Lines{"EHLO localhost", "QUIT"}));
}

}  // namespace
}  // namespace corvane::platform::mail
