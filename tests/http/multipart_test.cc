// Multipart form bodies, in memory and spilled to a file, and copying file parts out.
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace meritbook::http {
namespace {

using meritbook::test_support::ReadFile;
using meritbook::test_support::TempDir;
using meritbook::test_support::WriteFile;
using Values = std::map<std::string, std::vector<std::string>>;

// Body uses the same boundary by default. If the two differ the parser finds no opening line, as
// the "other boundary in body" case shows.
constexpr char kType[] = "multipart/form-data; boundary=BoUnD";

// Field: one part; `filename` absent for a text field.
struct Field {
  std::string name;
  // Absent and empty are different: an empty string would still write filename="" into the header.
  std::optional<std::string> filename;
  std::string content;
};

// A field a with content 1 becomes the boundary line, a disposition line with name="a", a blank
// line, 1 and a line end; the closing boundary follows the last field. Names are placed between
// the quotes without escaping, so a quote or backslash in one would alter the header.
std::string Body(const std::vector<Field>& fields, const std::string& boundary = "BoUnD") {
  std::string b;
  for (const Field& f : fields) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (f.filename) b += "; filename=\"" + *f.filename + "\"\r\nContent-Type: image/png";
    // The first line end finishes whichever header line came last and the second makes the blank
    // line. The one after the content belongs to the next delimiter, not to the content.
    b += "\r\n\r\n" + f.content + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

// Source says where the body lives; every parse test runs both ways.
enum class Where { kMemory, kFile };

// Each TEST_P runs once per Where value, and Make alone decides where the body goes, so the tests
// do not depend on it.
class MultipartTest : public ::testing::TestWithParam<Where> {
 protected:
  Request Make(std::string body, const std::string& type = kType) {
    Request r = Request::Make("POST", "/uploads/uploadSDp.php");
    r.headers.Add("Content-Type", type);
    if (GetParam() == Where::kMemory) {
      r.body = std::move(body);
    } else {
      // Bodies and copied files draw on one counter, so a test that calls Make or Content several
      // times never overwrites an earlier file. The request holds just the path, so the file must
      // remain until parsing and copying are done.
      std::string path = dir_ / ("body" + std::to_string(++files_));
      WriteFile(path, body);
      r.body_file = path;
    }
    return r;
  }

  // Content reads a file part back through CopyFilePart.
  std::string Content(const Request& r, const MultipartFile& f) {
    std::string path = dir_ / ("out" + std::to_string(++files_));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT_GE cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_GE(fd, 0);
    // The request is passed along with the part because the part records an offset and a size, not
    // the bytes themselves.
    models::Status s = CopyFilePart(r, f, fd, path);
    ::close(fd);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return ReadFile(path);
  }

  TempDir dir_;
  int files_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Sources, MultipartTest, ::testing::Values(Where::kMemory, Where::kFile),
                         [](const auto& info) {
                           // The names become part of the test names, which then show which source
                           // failed; by default they would end in an index.
                           return info.param == Where::kMemory ? "Memory" : "File";
                         });

// Text parts go to values and file parts to files, each in the order sent, so "file" does not
// appear among the values. The first file holds a line end and a NUL byte, and its length of 8 is
// given explicitly so that the literal is not cut at the NUL.
TEST_P(MultipartTest, TextFieldsAndFiles) {
  Request r = Make(Body({{"act", std::nullopt, "add"},
                         {"name", std::nullopt, "first"},
                         {"file", "a.png", std::string("\x89PNG\r\n\0x", 8)},
                         {"name", std::nullopt, "second"},
                         {"empty", std::nullopt, ""},
                         {"file", "b.pdf", "second file"}}));
  models::Result<MultipartForm> f = ParseMultipart(r);
  // The message is evaluated only when the assertion fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(f.has_value()) << f.error().message;
  EXPECT_EQ(f->values.values,
            (Values{{"act", {"add"}}, {"name", {"first", "second"}}, {"empty", {""}}}));
  ASSERT_EQ(f->files.size(), 2u);
  const MultipartFile* first = f->FirstFile("file");
  // FirstFile points into the files vector, so the pointer holds only while the form lives and
  // that vector is left unchanged.
  ASSERT_EQ(first, &f->files[0]);
  EXPECT_EQ(first->field, "file");
  EXPECT_EQ(first->filename, "a.png");
  EXPECT_EQ(first->content_type, "image/png");
  EXPECT_EQ(Content(r, *first), std::string("\x89PNG\r\n\0x", 8));
  EXPECT_EQ(Content(r, f->files[1]), "second file");
  // Field names must match in full; "file" is not found by asking for "files".
  EXPECT_EQ(f->FirstFile("files"), nullptr);
}

// Bodies that parse, written by hand to reach the odd corners of the format.
TEST_P(MultipartTest, AcceptedShapes) {
  struct Case {
    const char* label;
    std::string type;
    std::string body;
    Values values;
    std::vector<std::pair<std::string, std::string>> files;  // filename, content
  };
  const std::string cd = "Content-Disposition: form-data; name=";
  // After the boundary only padding, a line end or the closing "--" makes a delimiter, so the
  // lines --BoUnDx and --BoUnD2 stay in the content with the line ends before them. When a
  // delimiter directly follows the blank line, that line's own end serves both and the content is
  // empty. A part with no form-data disposition, or with a missing, empty or repeated name, is
  // skipped while parsing goes on: of the six such-shaped parts only "ok" remains.
  const Case cases[] = {
      {"preamble and epilogue",
       kType,
       "preamble line\r\nmore\r\n--BoUnD\r\n" + cd + "a\r\n\r\n1\r\n--BoUnD--\r\nepilogue",
       {{"a", {"1"}}},
       {}},
      {"bare line feeds",
       kType,
       "--BoUnD\n" + cd + "a\n\n1\n--BoUnD\n" + cd + "b\n\n2\n--BoUnD--",
       {{"a", {"1"}}, {"b", {"2"}}},
       {}},
      {"quoted boundary and odd case",
       "Multipart/Form-Data; boundary=\"Bo Un:D\"",
       "--Bo Un:D\r\n" + cd + "a\r\n\r\nx\r\n--Bo Un:D--",
       {{"a", {"x"}}},
       {}},
      {"padding after boundary",
       kType,
       "--BoUnD \t\r\n" + cd + "a\r\n\r\n1\r\n--BoUnD--",
       {{"a", {"1"}}},
       {}},
      {"boundary-like content kept",
       kType,
       "--BoUnD\r\n" + cd + "a\r\n\r\nx\r\n--BoUnDx\r\n--BoUnD2\r\n--BoUnD--",
       {{"a", {"x\r\n--BoUnDx\r\n--BoUnD2"}}},
       {}},
      {"content ends without blank line",
       kType,
       "--BoUnD\r\n" + cd + "a\r\n\r\n--BoUnD\r\n" + cd + "b\r\n\r\n\r\n--BoUnD--",
       {{"a", {""}}, {"b", {""}}},
       {}},
      {"header names and folding",
       kType,
       "--BoUnD\r\ncontent-disposition: form-data;\r\n name=\"a\"\r\nX-Other: y\r\n\r\nv\r\n"
       "--BoUnD--",
       {{"a", {"v"}}},
       {}},
      {"first disposition counts",
       kType,
       "--BoUnD\r\n" + cd + "a\r\n" + cd + "b\r\n\r\nv\r\n--BoUnD--",
       {{"a", {"v"}}},
       {}},
      {"parts without a usable name skipped",
       kType,
       "--BoUnD\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n"
       "--BoUnD\r\nContent-Disposition: form-data\r\n\r\n2\r\n"
       "--BoUnD\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n3\r\n"
       "--BoUnD\r\n\r\n4\r\n"
       "--BoUnD\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\n5\r\n"
       "--BoUnD\r\n" +
           cd + "ok\r\n\r\n6\r\n--BoUnD--",
       {{"ok", {"6"}}},
       {}},
      {"empty file name is a text field",
       kType,
       "--BoUnD\r\n" + cd + "f; filename=\"\"\r\n\r\nv\r\n--BoUnD--",
       {{"f", {"v"}}},
       {}},
      {"file names kept as sent",
       kType,
       "--BoUnD\r\n" + cd +
           "f; filename=\"C:\\dir\\x.PDF\"\r\n\r\n1\r\n"
           "--BoUnD\r\n" +
           cd +
           "f; filename=\"../up/y.png\"\r\n\r\n2\r\n"
           "--BoUnD\r\n" +
           cd + "f; filename*=UTF-8''%C3%A9.jpg\r\n\r\n3\r\n--BoUnD--",
       {},
       {{"C:\\dir\\x.PDF", "1"}, {"../up/y.png", "2"}, {"\xC3\xA9.jpg", "3"}}},
      {"no parts at all", kType, "--BoUnD--\r\n", {}, {}},
  };
  for (const Case& c : cases) {
    Request r = Make(c.body, c.type);
    models::Result<MultipartForm> f = ParseMultipart(r);
    ASSERT_TRUE(f.has_value()) << c.label << ": " << f.error().message;
    EXPECT_EQ(f->values.values, c.values) << c.label;
    // The count is asserted first because the loop indexes f->files by the expected list.
    ASSERT_EQ(f->files.size(), c.files.size()) << c.label;
    for (size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(f->files[i].filename, c.files[i].first) << c.label;
      EXPECT_EQ(Content(r, f->files[i]), c.files[i].second) << c.label;
    }
  }
}

// Each of these is the sender's mistake and must give kInvalidArgument, unlike an unreadable spill
// file, which gives kInternal. The whole form is refused, with no partial result.
TEST_P(MultipartTest, Malformed) {
  struct Case {
    const char* label;
    std::string type;
    std::string body;
  };
  // This is a part up to the last byte of its content, without the line end that would follow. The
  // cases below append a little more each time, so the body breaks off at successive points of the
  // delimiter.
  const std::string part = "--BoUnD\r\nContent-Disposition: form-data; name=a\r\n\r\nv";
  // The 71-character boundary is used in both the header and the body, so its length is the only
  // thing wrong. In the oversized header the value alone has kMaxPartHeader bytes, and the name
  // pushes it past the limit.
  const Case cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", Body({{"a", {}, "1"}})},
      {"no content type", "", Body({{"a", {}, "1"}})},
      {"mixed is not form-data", "multipart/mixed; boundary=BoUnD", Body({{"a", {}, "1"}})},
      {"missing boundary", "multipart/form-data", Body({{"a", {}, "1"}})},
      {"empty boundary", "multipart/form-data; boundary=\"\"", Body({{"a", {}, "1"}})},
      {"malformed parameters", "multipart/form-data; boundary=BoUnD; x", Body({{"a", {}, "1"}})},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'),
       Body({{"a", {}, "1"}}, std::string(71, 'b'))},
      {"other boundary in body", kType, Body({{"a", {}, "1"}}, "Other")},
      {"empty body", kType, ""},
      {"only a preamble", kType, "hello\r\n"},
      {"opening boundary only", kType, "--BoUnD"},
      {"ends in part header", kType, "--BoUnD\r\nContent-Disposition: form-data; name=a\r\n"},
      {"ends in content", kType, part},
      {"ends after content line", kType, part + "\r\n"},
      {"ends at a boundary", kType, part + "\r\n--BoUnD"},
      {"ends at a boundary and line end", kType, part + "\r\n--BoUnD\r\n"},
      {"half a closing boundary", kType, part + "\r\n--BoUnD-"},
      {"junk after boundary dash", kType, part + "\r\n--BoUnD-x\r\n"},
      {"junk after padding", kType, part + "\r\n--BoUnD  x\r\n--BoUnD--"},
      {"header line without colon", kType,
       "--BoUnD\r\nContent-Disposition form-data\r\n\r\nv\r\n--BoUnD--"},
      {"header name with a blank", kType,
       "--BoUnD\r\nContent Disposition: form-data; name=a\r\n\r\nv\r\n--BoUnD--"},
      {"folded first header line", kType, "--BoUnD\r\n name=a\r\n\r\nv\r\n--BoUnD--"},
      {"header too large", kType,
       "--BoUnD\r\nX-Big: " + std::string(kMaxPartHeader, 'x') +
           "\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--BoUnD--"},
  };
  for (const Case& c : cases) {
    Request r = Make(c.body, c.type);
    // Make adds the header even for an empty type, so it has to be removed to test a request that
    // has none.
    if (c.type.empty()) r.headers.Remove("Content-Type");
    models::Result<MultipartForm> f = ParseMultipart(r);
    EXPECT_FALSE(f.has_value()) << c.label;
    // EXPECT_FALSE does not stop the test, so the error may be read only after this check.
    if (!f) {
      EXPECT_EQ(f.error().code, models::ErrorCode::kInvalidArgument) << c.label;
    }
  }
}

// Exactly the limit passes and one more refuses the whole body, whereas ParseUrlEncoded keeps the
// pairs that fit. The parts share one name, so it is parts that are counted and not distinct
// names.
TEST_P(MultipartTest, PartLimit) {
  std::vector<Field> fields(kMaxMultipartParts, Field{"a", std::nullopt, "v"});
  EXPECT_TRUE(ParseMultipart(Make(Body(fields))).has_value());
  fields.push_back(Field{"a", std::nullopt, "v"});
  EXPECT_FALSE(ParseMultipart(Make(Body(fields))).has_value());
}

TEST_P(MultipartTest, TextLimitCountsTextNotFiles) {
  // Text fields totalling `text` bytes around a file part, which does not count.
  auto body = [](uint64_t text) {
    const std::string head = "--BoUnD\r\nContent-Disposition: form-data; name=";
    std::string b;
    b.reserve(text + 4096);
    b += head + "a\r\n\r\n";
    // The text is divided over two fields so that neither reaches the limit alone; only a running
    // total can refuse the second body. Subtracting the half in the other field keeps odd totals
    // exact: 7 becomes 3 and 4.
    b.append(text / 2, 't');
    b += "\r\n" + head + "f; filename=f.pdf\r\n\r\n";
    // This adds 1 MiB of file content. If it counted as text, the body with exactly
    // kMaxMultipartText bytes would be refused.
    b.append(1 << 20, 'f');
    b += "\r\n" + head + "b\r\n\r\n";
    b.append(text - text / 2, 't');
    b += "\r\n--BoUnD--";
    return b;
  };
  EXPECT_TRUE(ParseMultipart(Make(body(kMaxMultipartText))).has_value());
  EXPECT_FALSE(ParseMultipart(Make(body(kMaxMultipartText + 1))).has_value());
}

// A spilled body is read in windows; a delimiter may straddle two of them, or a file may
// hold long runs that look almost like one.
TEST_P(MultipartTest, LargeFilesAndWindowEdges) {
  // The sizes run from an empty file to just over 3 MiB. Those a few bytes apart below 256 KiB
  // move the delimiter after the content to slightly different offsets.
  for (size_t size : {size_t{0}, size_t{1}, size_t{256 * 1024 - 80}, size_t{256 * 1024 - 63},
                      size_t{256 * 1024 - 60}, size_t{256 * 1024 - 55}, size_t{256 * 1024},
                      size_t{3 * 1024 * 1024 + 7}}) {
    std::string content(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power of two. A block of 256
    // KiB that is lost or read twice shifts it by 100 bytes and so shows up in the comparison.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
    // Near misses of the delimiter inside the content.
    if (size > 1000) content.replace(500, 12, "\r\n--BoUnDX\r\n");
    // Both replacements are exactly as long as what they overwrite, 12 and 9 bytes, so content
    // keeps its size. The first has the full boundary with one more letter; the second goes wrong
    // at the boundary's last letter.
    if (size > 2000) content.replace(1500, 9, "\n--BoUnX\n");
    Request r = Make(Body({{"file", "x.pdf", content}, {"after", std::nullopt, "tail"}}));
    models::Result<MultipartForm> f = ParseMultipart(r);
    ASSERT_TRUE(f.has_value()) << size << ": " << f.error().message;
    ASSERT_EQ(f->files.size(), 1u) << size;
    EXPECT_EQ(f->files[0].size, size);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(Content(r, f->files[0]) == content) << size;
    // The field behind the file shows that the parser resumed at the right byte after the content.
    EXPECT_EQ(f->values.values, (Values{{"after", {"tail"}}})) << size;
  }
}

TEST(MultipartCopyTest, TargetsAndFailures) {
  TempDir dir;
  std::string content(2 * 1024 * 1024 + 3, 'c');
  // Marking both ends makes a copy that starts or stops one byte off differ from the original.
  content[0] = 'A';
  content.back() = 'Z';
  const std::string body = Body({{"file", "x.pdf", content}});
  WriteFile(dir / "spill", body);
  Request mem = Request::Make("POST", "/u");
  mem.headers.Add("Content-Type", kType);
  mem.body = body;
  Request spilled = Request::Make("POST", "/u");
  spilled.headers.Add("Content-Type", kType);
  spilled.body_file = dir / "spill";

  for (Request* r : {&mem, &spilled}) {
    models::Result<MultipartForm> f = ParseMultipart(*r);
    ASSERT_TRUE(f.has_value());
    const MultipartFile& part = f->files.at(0);
    // An append-only target refuses the kernel copies, so the plain loop is used.
    for (int extra : {0, O_APPEND}) {
      std::string out = dir / "out";
      WriteFile(out, extra ? "prefix" : "old content that is longer");
      // Without O_APPEND the file is emptied on opening, so old bytes cannot remain. With it
      // "prefix" must survive, with the content following it.
      int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC | (extra ? extra : O_TRUNC));
      ASSERT_GE(fd, 0);
      models::Status s = CopyFilePart(*r, part, fd, out);
      ::close(fd);
      ASSERT_TRUE(s.has_value()) << s.error().message;
      EXPECT_TRUE(ReadFile(out) == (extra ? "prefix" : "") + content);
    }
    // A target that cannot be written: the error names it.
    int ro = ::open((dir / "spill").c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is read-only, so the write is refused and the spill file keeps its bytes for
    // the steps that follow. The last argument is the name expected in the message.
    models::Status s = CopyFilePart(*r, part, ro, "the-target");
    ::close(ro);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message.find("the-target"), std::string::npos) << s.error().message;
  }

  // The spilled body shrank after the parse: the copy fails rather than write short.
  models::Result<MultipartForm> f = ParseMultipart(spilled);
  ASSERT_TRUE(f.has_value());
  // The parse must come first: the part then holds an offset and size taken from the full file,
  // and cutting it to 1000 bytes leaves most of that range without data.
  ASSERT_EQ(::truncate(spilled.body_file->c_str(), 1000), 0);
  int fd = ::open((dir / "short").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_FALSE(CopyFilePart(spilled, f->files.at(0), fd).has_value());
  ::close(fd);
  // So does a part that does not lie inside an in-memory body.
  MultipartFile outside = f->files.at(0);
  // Starting at the end of the body, the part has no byte inside it, so the copy must be refused
  // before any memory past the string is read.
  outside.offset = mem.body.size();
  // /dev/null accepts writes, so the failure can only come from the part's range.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(CopyFilePart(mem, outside, devnull).has_value());
  ::close(devnull);
}

TEST(MultipartFileTest, MissingSpillFile) {
  Request r = Request::Make("POST", "/u");
  r.headers.Add("Content-Type", kType);
  r.body_file = "/nonexistent/meritbook-spill";
  models::Result<MultipartForm> f = ParseMultipart(r);
  ASSERT_FALSE(f.has_value());
  // The request itself is well formed and it is reading the body that fails, hence kInternal
  // instead of kInvalidArgument.
  EXPECT_EQ(f.error().code, models::ErrorCode::kInternal);
}

}  // namespace
}  // namespace meritbook::http
