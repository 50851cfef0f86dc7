// "burn_result.txt" and "Result.txt" byte for byte.
#include "app/result_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/message_box.h"
#include "base/status_ids.h"
#include "tests/support/temp_dir.h"

namespace drover {
namespace {

using testing_support::ReadAll;
using testing_support::TempDir;
using testing_support::WriteAll;

// Builds a time_t from local calendar fields with mktime; tm_isdst = -1 lets mktime decide whether
// daylight saving applies, so the fixed clock below formats back as 2024-03-05 09:07:02 in any
// time zone.
std::time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Two CR LF lines of column titles and underlines; the tests expect them only at the top of a file
// that did not exist before.
const std::string kHeader =
    "Update date       Update Time       Serial number              Result   ErrCode\r\n"
    "================  ================  =========================  =======  =======\r\n";

// A bare LF becomes CR LF, and a CR already before an LF is kept as it is. A lone CR is never
// touched, so "a\r\r\n" keeps both CRs: only the second one pairs with the LF.
TEST(ResultRecords, LineBreaksBecomeOneCrLfEach) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a\n", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\r\n\n\r\n", "\r\n\r\n\r\n"},
      {"a\rb", "a\rb"},
      {"a\r\r\n", "a\r\r\n"},
      {"end\r", "end\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToCrLf(c.in), c.out);
  }
}

TEST(ResultRecords, RecordColumns) {
  const std::time_t when = LocalTime(2024, 3, 5, 9, 7, 2);
  const std::string stamp = "2024-03-05,       09:07:02,         ";
  // Worked widths: date and time each take 18 characters with their comma, 36 in all. The serial
  // and its comma are padded to 27 ("SN0001," plus 20 spaces; "," plus 26). A longer serial is not
  // cut: 30 S plus the comma gives 31. "Pass," padded to 9, then "0:", makes 36+27+9+2 = 74.
  const struct {
    std::string serial;
    bool pass;
    std::int32_t status;
    std::string expected;
  } cases[] = {
      {"SN0001", true, 0, stamp + "SN0001," + std::string(20, ' ') + "Pass,    0:\r\n"},
      {"", false, kIdDetectFail, stamp + "," + std::string(26, ' ') + "Fail,    " + std::to_string(kIdDetectFail) + ":\r\n"},
      {std::string(30, 'S'), true, 0, stamp + std::string(30, 'S') + ",Pass,    0:\r\n"},
      {std::string(26, 'S'), true, 0, stamp + std::string(26, 'S') + ",Pass,    0:\r\n"},
      {"x", false, -5, stamp + "x," + std::string(25, ' ') + "Fail,    -5:\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(FormatBurnRecord(when, c.serial, c.pass, c.status), c.expected);
  }
  // The line of the worked example: 74 characters before the CR LF.
  EXPECT_EQ(FormatBurnRecord(when, "SN0001", true, 0).size(), 74u + 2u);
}

// CBurnRecordFile opens burn_result.txt by a relative name, so each test runs inside its own
// temporary directory with a fixed record clock. The destructor puts back the clock, the message
// box and the old working directory, so later tests see the defaults again.
class BurnFileTest : public ::testing::Test {
 protected:
  BurnFileTest() {
    ::getcwd(m_oldCwd, sizeof m_oldCwd);
    EXPECT_EQ(::chdir(dir.Path().c_str()), 0);
    SetRecordTimeSource([] { return LocalTime(2024, 3, 5, 9, 7, 2); });
  }
  ~BurnFileTest() override {
    SetRecordTimeSource(nullptr);
    SetMessageBox(nullptr);
    ::chdir(m_oldCwd);
  }
  TempDir dir;
  char m_oldCwd[4096] = {};
};

// Stores every text it is shown and answers IDOK, so no dialog appears and the test can check
// exactly which messages were reported.
struct RecordingBox final : IMessageBox {
  std::vector<std::string> texts;
  int Show(const std::string& text, const std::string&, unsigned) override {
    texts.push_back(text);
    return IDOK;
  }
};

// The first Open creates the file and writes the header; the second Open appends a record without
// writing the header again.
TEST_F(BurnFileTest, HeaderOnlyForANewFile) {
  const std::string rec = "2024-03-05,       09:07:02,         SN0001," + std::string(20, ' ');
  {
    CBurnRecordFile f;
    ASSERT_TRUE(f.Open());
    f.WriteBurnRecord(true, "SN0001", 0);
  }
  EXPECT_EQ(ReadAll(dir.File("burn_result.txt")), kHeader + rec + "Pass,    0:\r\n");
  {
    CBurnRecordFile f;
    ASSERT_TRUE(f.Open());
    f.WriteBurnRecord(false, "SN0001", kIdDetectFail);
  }
  EXPECT_EQ(ReadAll(dir.File("burn_result.txt")), kHeader + rec + "Pass,    0:\r\n" + rec + "Fail,    " + std::to_string(kIdDetectFail) + ":\r\n");
}

// The existing bytes are kept as they are, and the record follows "kept" directly: no header and
// no line break is inserted.
TEST_F(BurnFileTest, AnExistingFileIsAppendedWithoutHeader) {
  WriteAll(dir.File("burn_result.txt"), "kept");
  CBurnRecordFile f;
  ASSERT_TRUE(f.Open());
  f.WriteBurnRecord(true, "", 0);
  f.Close();
  EXPECT_EQ(ReadAll(dir.File("burn_result.txt")),
            "kept2024-03-05,       09:07:02,         ," + std::string(26, ' ') + "Pass,    0:\r\n");
}

TEST_F(BurnFileTest, UnopenableFileIsReportedAndWritesNothing) {
  auto box = std::make_shared<RecordingBox>();
  SetMessageBox(box);
  // A directory of that name does not count as the file, and cannot be created over.
  ASSERT_EQ(::mkdir(dir.File("burn_result.txt").c_str(), 0755), 0);
  CBurnRecordFile f;
  EXPECT_FALSE(f.Open());
  EXPECT_FALSE(f.IsOpen());
  f.WriteBurnRecord(true, "SN", 0);  // no handle: nothing happens
  EXPECT_EQ(box->texts, std::vector<std::string>{"Can't Open burn_result.txt"});
}

// Unlike the burn file, each Open truncates the file. Write converts bare LFs to CR LF, while the
// final "pass" has no line break and gets none.
TEST(ResultFile, CreatedEmptyAtEveryOpen) {
  TempDir dir;
  const std::string path = dir.File("Result.txt");
  WriteAll(path, "old content");
  CResultFile f;
  ASSERT_TRUE(f.Open(path));
  EXPECT_EQ(ReadAll(path), "");
  f.Write("Begin to Erase!\r\nErase pass!\n");
  f.Write("pass");
  f.Close();
  EXPECT_EQ(ReadAll(path), "Begin to Erase!\r\nErase pass!\r\npass");
  // A file that cannot be created: the writer stays closed and writes nothing.
  EXPECT_FALSE(f.Open(dir.File("missing/Result.txt")));
  f.Write("lost");
  EXPECT_FALSE(f.IsOpen());
}

}  // namespace
}  // namespace drover
