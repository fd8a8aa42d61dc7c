/*
 * Exercises static file serving over a scratch directory, then the range and content-type helpers
 * on their own. The fixture builds a small tree under /tmp with one fixed modification time and
 * installs an engine fallback that hands the request path to ServeStatic. Its tests pass requests
 * to that engine without a socket and compare status, headers and body, or ask StaticPresent about
 * a path. A file named secret lies beside the root, so an escape shows up as its text. The plain
 * tests at the end run tables of cases straight through the helpers.
 */
#include "platform/web/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/as_user.hpp"

namespace corvane::platform::web {
namespace {

namespace stdfs = std::filesystem;

using corvane::testing_support::AsOrdinaryUser;

// 2021-03-04 05:06:07 UTC
constexpr std::time_t kModified = 1614834367;
// The same instant as kModified, in the form HTTP headers use. The two must be changed together.
constexpr const char* kModifiedText = "Thu, 04 Mar 2021 05:06:07 GMT";

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-static-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // base_ is copied from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/dist";
    stdfs::create_directories(root_ + "/sub");
    stdfs::create_directories(root_ + "/empty");
    // A directory that bears the index file's name: "/odd/" finds an index.html that is not a file
    // and must answer 404.
    stdfs::create_directories(root_ + "/odd/index.html");
    Put(base_ + "/secret", "outside the root");
    Put(root_ + "/index.html", "<!doctype html><title>Corvane</title>");
    Put(root_ + "/sub/index.html", "sub index");
    Put(root_ + "/app.js", "console.log(1)");
    Put(root_ + "/digits.txt", "0123456789");
    // The explicit length is needed because the content starts with a NUL byte, where a plain C
    // string would end.
    Put(root_ + "/blob", std::string("\x00\x01\x02binary", 9));
    Put(root_ + "/notes", "just words\n");
    Put(root_ + "/page", "  <HTML><body>x</body></HTML>");

    // No route is registered, so each request falls through to this handler. The leading slash is
    // dropped because ServeStatic takes a path relative to the root: "/sub/" is passed as "sub/".
    engine_.NoRoute([this](Context& c) {
      ServeStatic(c, root_, std::string_view(c.request().path).substr(1));
    });
  }
  void TearDown() override { stdfs::remove_all(base_); }

  static void Put(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    // Stamped after the close, because flushing the data would move the time again. The
    // nanoseconds are zero since HTTP dates carry whole seconds only.
    struct timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // Fills in the raw target only. Splitting off the query and decoding escapes such as "%2e" are
  // left to the engine, so those steps are under test as well.
  Response Get(std::string target, std::vector<Header> headers = {}, std::string method = "GET") {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    return engine_.ServeForTest(std::move(request));
  }

  std::string base_, root_;
  Engine engine_{Mode::kRelease};
};

// Redirects are relative to the requested URL and keep the query: "/index.html?a=1" goes to
// "./?a=1" and "/sub?x" to "sub/?x". A directory gains its slash before its index is looked for,
// so "/empty" is a 301 while "/empty/" is a 404. Dots that stay inside the root are resolved, as
// in "/sub/../app.js"; those that climb out give the same 404 as a missing file.
TEST_F(StaticTest, FilesDirectoriesAndRedirects) {
  struct Case {
    const char* target;
    int status;
    const char* body;      // for 200 and errors
    const char* location;  // for 301
  } cases[] = {
      {"/", 200, "<!doctype html><title>Corvane</title>", ""},
      {"/index.html", 301, "", "./"},
      {"/index.html?a=1", 301, "", "./?a=1"},
      {"/sub", 301, "", "sub/"},
      {"/sub?x", 301, "", "sub/?x"},
      {"/sub/", 200, "sub index", ""},
      {"/sub/index.html", 301, "", "./"},
      {"/app.js", 200, "console.log(1)", ""},
      {"/app.js/", 301, "", "../app.js"},
      {"/sub//", 200, "sub index", ""},
      {"/empty/", 404, "404 page not found\n", ""},
      {"/empty", 301, "", "empty/"},
      {"/odd/", 404, "404 page not found\n", ""},
      {"/missing", 404, "404 page not found\n", ""},
      {"/app.js/x", 404, "404 page not found\n", ""},
      {"/../secret", 404, "404 page not found\n", ""},
      {"/%2e%2e/secret", 404, "404 page not found\n", ""},
      {"/sub/../../secret", 404, "404 page not found\n", ""},
      {"/sub/../app.js", 200, "console.log(1)", ""},
      {"/a%00b", 404, "404 page not found\n", ""},
      {"/index.html%00", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(r.GetHeader("Location"), c.location);
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // An error page is plain text whatever the target's extension, and it must not carry a file's
    // modification time.
    if (c.status == 404) {
      EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.GetHeader("Last-Modified"), "");
    }
  }
}

// A directory counts as present only if it holds a regular index file, so "sub" is and "empty" and
// "odd" are not. "app.js/" counts too, as a request for it is redirected to the file instead of
// ending in a 404.
TEST_F(StaticTest, StaticPresentNeverLeavesTheRoot) {
  struct Case {
    const char* relative;
    bool present;
  } cases[] = {
      {"", true},
      {"index.html", true},
      {"sub", true},
      {"sub/", true},
      {"empty", false},
      {"odd", false},
      {"missing", false},
      {"../secret", false},
      {"../../../etc/passwd", false},
      {"sub/../../secret", false},
      {"app.js", true},
      {"app.js/", true},
      {"./sub/./index.html", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StaticPresent(root_, c.relative), c.present) << c.relative;
  }
  // The length of 8 keeps the NUL and the "x" in the view. Code that cut the path at the NUL would
  // find app.js and wrongly say it is present.
  EXPECT_FALSE(StaticPresent(root_, std::string_view("app.js\0x", 8)));
  EXPECT_FALSE(StaticPresent(root_ + "-missing", ""));
}

TEST_F(StaticTest, SymbolicLinksCountOnlyWhereTheyLeadInsideTheRoot) {
  // The target is stored as given, and a relative one is resolved from the link's own directory. A
  // failed ASSERT in here leaves only the lambda, not the test.
  const auto link = [this](const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
  };
  link("app.js", "near");
  link(root_ + "/digits.txt", "absolute-near");
  link("sub", "sub-link");
  link("near", "chain-near");
  link("../secret", "far");
  link(base_ + "/secret", "absolute-far");
  link("far", "chain-far");
  link("/etc", "etc");
  // From the root this goes into sub, back to the root and then one level above it, so it ends at
  // the outside file although it starts with an inside name.
  link("sub/../../secret", "dotdot-far");
  link("missing", "dangling");
  // Points at itself, so resolving it has to end in an error instead of going round for ever.
  link("loop", "loop");
  stdfs::create_directories(root_ + "/lure");
  // Two steps up, because the link lies in lure: the first leads to the root, the second to its
  // parent. The request names just the directory, so the link is met only when the index is looked
  // for.
  link("../../secret", "lure/index.html");

  struct Case {
    const char* target;
    bool present;
    int status;
    const char* body;
  } cases[] = {
      {"/near", true, 200, "console.log(1)"},
      {"/absolute-near", true, 200, "0123456789"},
      {"/sub-link/", true, 200, "sub index"},
      {"/sub-link/index.html", true, 301, ""},
      {"/chain-near", true, 200, "console.log(1)"},
      {"/far", false, 404, "404 page not found\n"},
      {"/absolute-far", false, 404, "404 page not found\n"},
      {"/chain-far", false, 404, "404 page not found\n"},
      {"/etc/passwd", false, 404, "404 page not found\n"},
      {"/etc/", false, 404, "404 page not found\n"},
      {"/dotdot-far", false, 404, "404 page not found\n"},
      {"/dangling", false, 404, "404 page not found\n"},
      {"/loop", false, 404, "404 page not found\n"},
      {"/lure/", false, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Both entry points are asked about the same path, so they cannot drift apart: present goes
    // with 200 or 301, absent with 404.
    EXPECT_EQ(StaticPresent(root_, std::string_view(c.target).substr(1)), c.present);
    const Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  // A root that is itself a link: what lies inside its target is inside.
  const std::string linked_root = base_ + "/dist-link";
  // The root has to be resolved as well before comparing. Otherwise the real path of app.js, under
  // "/dist", would not seem to lie under "/dist-link".
  ASSERT_EQ(::symlink(root_.c_str(), linked_root.c_str()), 0);
  EXPECT_TRUE(StaticPresent(linked_root, "near"));
  EXPECT_TRUE(StaticPresent(linked_root, "app.js"));
  EXPECT_FALSE(StaticPresent(linked_root, "far"));
  // A root whose real path is a prefix of a sibling's must not let the sibling in.
  stdfs::create_directories(root_ + "-sibling");
  // "/dist-sibling/x" starts with the characters of "/dist", so a bare string prefix test would
  // accept it. The comparison has to end at a path separator.
  Put(root_ + "-sibling/x", "sibling");
  link(root_ + "-sibling/x", "sibling");
  EXPECT_FALSE(StaticPresent(root_, "sibling"));
  EXPECT_EQ(Get("/sibling").status, 404);
}

// Names with a known extension are typed by it. "blob", "notes" and "page" have none, so their
// type comes from the bytes; "page" also has blanks and upper case before its tag is recognised.
TEST_F(StaticTest, ContentTypesFromNameOrContent) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/digits.txt", "text/plain; charset=utf-8"},
      {"/blob", "application/octet-stream"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const Response r = Get(c.target);
    EXPECT_EQ(r.GetHeader("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.GetHeader("Last-Modified"), kModifiedText) << c.target;
    EXPECT_EQ(r.GetHeader("Accept-Ranges"), "bytes") << c.target;
  }
}

// Dates compare in whole seconds. The file is dated 05:06:07, so If-Modified-Since 05:06:06 sends
// it, while the same second or a later date gives 304. An unparsable date is ignored, as if the
// header were absent. "*" matches any existing file and "abc" matches nothing here. A failed
// If-None-Match is 304 for GET but 412 for POST.
TEST_F(StaticTest, ConditionalRequests) {
  struct Case {
    const char* method;
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"GET", "If-Modified-Since", kModifiedText, 304},
      {"HEAD", "If-Modified-Since", kModifiedText, 304},
      {"GET", "If-Modified-Since", "Thu, 04 Mar 2021 05:06:06 GMT", 200},
      {"GET", "If-Modified-Since", "Fri, 05 Mar 2021 00:00:00 GMT", 304},
      {"GET", "If-Modified-Since", "Thursday, 04-Mar-21 05:06:07 GMT", 304},
      {"GET", "If-Modified-Since", "Thu Mar  4 05:06:07 2021", 304},
      {"GET", "If-Modified-Since", "not a date", 200},
      {"POST", "If-Modified-Since", kModifiedText, 200},
      {"GET", "If-Unmodified-Since", kModifiedText, 200},
      {"GET", "If-Unmodified-Since", "Thu, 04 Mar 2021 05:06:06 GMT", 412},
      {"GET", "If-Unmodified-Since", "garbage", 200},
      {"GET", "If-None-Match", "*", 304},
      {"POST", "If-None-Match", "*", 412},
      {"GET", "If-None-Match", "\"abc\"", 200},
      {"GET", "If-Match", "\"abc\"", 412},
      {"GET", "If-Match", "\"abc\", *", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.header + ": " + c.value);
    const Response r = Get("/digits.txt", {{c.header, c.value}}, c.method);
    EXPECT_EQ(r.status, c.status);
    // Neither answer carries the file, so the body and its type must both be missing.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.GetHeader("Content-Type"), "");
    } else {
      EXPECT_EQ(r.body, "0123456789");
    }
  }
  // An entity-tag condition overrides the date: If-Modified-Since is not consulted.
  const Response both =
      Get("/digits.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModifiedText}});
  // The tag does not match, which asks for the full file. The date alone would have given 304.
  EXPECT_EQ(both.status, 200);
}

TEST_F(StaticTest, SingleRanges) {
  struct Case {
    std::vector<Header> headers;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {{{"Range", "bytes=-100"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=0-"}}, 206, "0123456789", "bytes 0-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {{{"Range", "bytes=3-1"}}, 416, "invalid range\n", ""},
      {{{"Range", "items=0-1"}}, 416, "invalid range\n", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206, "01", "bytes 0-1/10"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Thu, 04 Mar 2021 05:06:08 GMT"}},
       200,
       "0123456789",
       ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0].value + (c.headers.size() > 1 ? " / " + c.headers[1].value : ""));
    const Response r = Get("/digits.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.GetHeader("Content-Range"), c.content_range);
  }
  // Ranges are only for GET and HEAD.
  const Response post = Get("/digits.txt", {{"Range", "bytes=0-1"}}, "POST");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "0123456789");
}

TEST_F(StaticTest, MultipleRangesAreMultipart) {
  // Mixes a plain range, one after a blank, and a suffix. With ten bytes "-1" means position 9,
  // which the last part reports as 9-9.
  const Response r = Get("/digits.txt", {{"Range", "bytes=0-1, 5-6,-1"}});
  ASSERT_EQ(r.status, 206);
  const std::string type(r.GetHeader("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is taken from the reply instead of being fixed here, so only its length is
  // pinned.
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  const std::string part_type = "Content-Type: text/plain; charset=utf-8\r\n";
  // Each part is a delimiter line, its own two headers, an empty line and the bytes. The closing
  // delimiter has two more dashes. The response itself has no Content-Range, since each part
  // carries one.
  const std::string want =
      "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n" + part_type + "\r\n01\r\n--" +
      boundary + "\r\nContent-Range: bytes 5-6/10\r\n" + part_type + "\r\n56\r\n--" + boundary +
      "\r\nContent-Range: bytes 9-9/10\r\n" + part_type + "\r\n9\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.GetHeader("Content-Range"), "");
}

TEST_F(StaticTest, UnreadableFileIsForbidden) {
  // mkdtemp makes the directory with mode 0700. Unless it is opened up, another user could not
  // even reach the file, and its own mode would go untested.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/notes").c_str(), 0), 0);
  // Root passes over permission bits, so the request has to be made as an ordinary user. The
  // callback returns 0 only if status and body both match.
  EXPECT_EQ(AsOrdinaryUser([this] {
              const Response r = Get("/notes");
              return r.status == 403 && r.body == "403 Forbidden\n" ? 0 : 1;
            }),
            0);
}

TEST_F(StaticTest, SpecialFilesAreNotRead) {
  // Nobody writes to this FIFO, so an ordinary open for reading would block. The test finishing at
  // all is part of what it shows.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  const Response r = Get("/pipe");
  EXPECT_EQ(r.status, 403);
}

// Expected pairs are start and length, not start and end: "bytes=0-1,,4-" of 10 gives {0,2} and
// {4,6}, the empty item being skipped. Ranges past the end are dropped as long as one other
// remains, as in "20-30,1-1"; if none remains the result is kNoOverlap. A number too large for 64
// bits is invalid, not clamped. An empty header is fine and yields no range.
TEST(RangeParseTest, Table) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeStatus status;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  } cases[] = {
      {"", 10, RangeStatus::kOk, {}},
      {"bytes=0-0", 10, RangeStatus::kOk, {{0, 1}}},
      {"bytes= 2 - 4 ", 10, RangeStatus::kOk, {{2, 3}}},
      {"bytes=0-1,,4-", 10, RangeStatus::kOk, {{0, 2}, {4, 6}}},
      {"bytes=-3", 2, RangeStatus::kOk, {{0, 2}}},
      {"bytes=-0", 10, RangeStatus::kNoOverlap, {}},
      {"bytes=20-30,1-1", 10, RangeStatus::kOk, {{1, 1}}},
      {"bytes=0-", 0, RangeStatus::kNoOverlap, {}},
      {"bytes=-5", 0, RangeStatus::kNoOverlap, {}},
      {"bytes=a-b", 10, RangeStatus::kInvalid, {}},
      {"bytes=1", 10, RangeStatus::kInvalid, {}},
      {"bytes=-", 10, RangeStatus::kInvalid, {}},
      {"bytes=--1", 10, RangeStatus::kInvalid, {}},
      {"bytes=+1-2", 10, RangeStatus::kInvalid, {}},
      {"bytes=5-2", 10, RangeStatus::kInvalid, {}},
      {"bytes=99999999999999999999-", 10, RangeStatus::kInvalid, {}},
      {"Bytes=0-1", 10, RangeStatus::kInvalid, {}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> got;
    EXPECT_EQ(ParseRange(c.header, c.size, &got), c.status) << c.header;
    std::vector<std::pair<uint64_t, uint64_t>> flat;
    for (const ByteRange& r : got) flat.emplace_back(r.start, r.length);
    // The output is compared only on success, so a failed parse may leave anything in it.
    if (c.status == RangeStatus::kOk) {
      EXPECT_EQ(flat, c.ranges) << c.header;
    }
  }
}

// The extension is matched without regard to case and only in the last path component, so the dot
// in "dir.d/noext" does not count. An unknown extension gives an empty string.
TEST(ContentTypeTest, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"weird.nosuchextension", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeByExtension(c.name), c.type) << c.name;
}

TEST(ContentTypeTest, HostTableAddsCharsetToText) {
  LoadHostContentTypes();
  // Whatever the host lists for ".csv", a text type comes with the charset.
  const std::string csv = ContentTypeByExtension("table.csv");
  // The outcome depends on the machine: a host table without this extension leaves nothing to
  // check, and one that lists a type outside text/ needs no charset.
  if (csv.empty()) GTEST_SKIP() << "no host mime table";
  if (csv.rfind("text/", 0) == 0) {
    EXPECT_NE(csv.find("; charset=utf-8"), std::string::npos);
  }
}

// Leading whitespace is skipped before tags, and a tag must be complete: "<p>x" is HTML, "<pre" is
// plain text. Heads with NUL bytes are given explicit lengths. The wasm literal is split because
// "\x00a" would be read as one longer hex escape.
TEST(ContentTypeTest, Sniffing) {
  struct Case {
    std::string head;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {"\n  <!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre", "text/plain; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"wOF2....", "font/woff2"},
      {std::string("\x00\x00\x01\x00\x01", 5), "image/x-icon"},
      {std::string("\x00"
                   "asm\x01",
                   5),
       "application/wasm"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("text\x00", 5), "application/octet-stream"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.head), c.type) << c.head;
}

}  // namespace
}  // namespace corvane::platform::web
