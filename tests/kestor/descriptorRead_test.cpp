#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptorFixture.h"

namespace {

class DescriptorReadTest : public DescriptorTest {
 protected:
  /* Every line the object reader gives for the file's bytes, and the reader's last status. */
  std::vector<std::string> ObjectLines(const std::string &bytes, int *last) {
    WriteScratch("d.sprx", bytes);
    std::string path = WinPath("d.sprx");
    ObjLibOpenParams params{};
    params.objectID = path.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    DescriptorInfo *info = DescriptorAlloc(path.c_str());
    EXPECT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&params, &info->object)));
    DescriptorObjectReader reader;
    DescriptorObjectReaderInit(&reader, info);
    std::vector<std::string> lines;
    char *line = nullptr;
    KestorError error = KESTOR_SUCCESS;
    while ((*last = DescriptorReadObjectLine(&reader, &line, &error)) == DESCRIPTOR_LINE_READ) {
      lines.push_back(line);
      free(line);
    }
    ObjLib_Close(&info->object);
    DescriptorFree(info);
    return lines;
  }

  static std::vector<std::string> BufferLines(const std::string &bytes) {
    DescriptorBufferReader reader = {bytes.data(), bytes.size(), 0};
    std::vector<std::string> lines;
    char *line = nullptr;
    KestorError error = KESTOR_SUCCESS;
    while (DescriptorReadBufferLine(&reader, &line, &error) == DESCRIPTOR_LINE_READ) {
      lines.push_back(line);
      free(line);
    }
    return lines;
  }
};

TEST_F(DescriptorReadTest, EachLineEndsAtOneTerminatorAndANulEndsTheText) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string bytes;
    Lines lines;
  };
  const Case kCases[] = {
      {"a\r\nb\rc\n\nd\r\r\ne", {"a", "b", "c", "", "d", "", "e"}},
      {"a\n\r", {"a", ""}},
      {"\n", {""}},
      {"", {}},
      {std::string("a\nb") + '\0' + "c\n", {"a", "b"}},
      {std::string("a\n") + '\0' + "c\n", {"a"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    int last = 0;
    EXPECT_EQ(c.lines, ObjectLines(c.bytes, &last));
    EXPECT_EQ(DESCRIPTOR_LINE_END, last);
    EXPECT_EQ(c.lines, BufferLines(c.bytes));
  }
}

TEST_F(DescriptorReadTest, ACrLfPairAcrossTwoReadsEndsOneLine) {
  /* The CR is the last byte of the first read of 16 KiB, its LF the first of the second. */
  const std::string a(8000, 'a'), b(8000, 'b'), c(16383 - 2 * 8001, 'c');
  std::string bytes = a + "\n" + b + "\n" + c + "\r\nnext\n";
  ASSERT_EQ('\r', bytes[16383]);
  int last = 0;
  EXPECT_EQ((std::vector<std::string>{a, b, c, "next"}), ObjectLines(bytes, &last));
  EXPECT_EQ(DESCRIPTOR_LINE_END, last);
}

TEST_F(DescriptorReadTest, TheObjectReaderRefusesALongLineAndTheBufferReaderTakesIt) {
  std::string longLine(DESCRIPTOR_MAX_LINE, 'x');
  int last = 0;
  EXPECT_EQ(std::vector<std::string>{"a"}, ObjectLines("a\n" + longLine + "\nb\n", &last));
  EXPECT_EQ(DESCRIPTOR_LINE_FAILED, last);
  std::vector<std::string> taken = BufferLines("a\n" + longLine + "\nb\n");
  ASSERT_EQ(3u, taken.size());
  EXPECT_EQ(longLine, taken[1]);
  std::string almost(DESCRIPTOR_MAX_LINE - 1, 'y');
  EXPECT_EQ(std::vector<std::string>{almost}, ObjectLines(almost, &last));
  EXPECT_EQ(DESCRIPTOR_LINE_END, last);
}

}  // namespace
