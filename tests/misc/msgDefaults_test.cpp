/*
 * Checks the built-in message callbacks: the table that holds them, and how each one behaves on
 * the console or in a message box. ConsoleTest replaces standard input with a prepared text, and
 * the tests capture standard output around the call under test. Questions and hints read lines
 * until one is a valid choice, so each prepared text has to end with an answer or run out.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "misc/msgInt.h"
#include "productState/productState.h"
#include "support/stateDir.h"

namespace {

/* Feeds standard input from a text and captures standard output. */
class ConsoleTest : public StateDirTest {
 protected:
  void Input(const std::string &text) {
    std::string path = Scratch() + "/stdin";
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    // Closing writes the text out, so that the reopened stream below can read it. Each call
    // replaces standard input as a whole, and nothing unread from an earlier text remains.
    std::fclose(f);
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
  }
};

TEST(MsgCallbacks, TheTableHoldsTheDefaultsInSlotsOneToFour) {
  const MsgCallbacks *callbacks = MsgGetCallbacks();
  ASSERT_NE(callbacks, nullptr);
  // Slot numbers start at 1 and the array at 0, hence the subtraction.
  EXPECT_EQ(callbacks->slots[MSG_SLOT_POST - 1], reinterpret_cast<void *>(MsgDefaultPost));
  EXPECT_EQ(callbacks->slots[MSG_SLOT_QUESTION - 1], reinterpret_cast<void *>(MsgDefaultQuestion));
  EXPECT_EQ(callbacks->slots[MSG_SLOT_PROGRESS - 1], reinterpret_cast<void *>(MsgDefaultProgress));
  EXPECT_EQ(callbacks->slots[MSG_SLOT_HINT - 1], reinterpret_cast<void *>(MsgDefaultHint));
  for (int slot = 5; slot <= MSG_CALLBACK_SLOTS; slot++) {
    EXPECT_EQ(callbacks->slots[slot - 1], nullptr) << slot;
  }
  // A second call returns the same table, not a new copy.
  EXPECT_EQ(MsgGetCallbacks(), callbacks);
}

TEST_F(ConsoleTest, QuestionAsksUntilAnAnswerInRange) {
  // The list of choices ends at the null pointer, and the answer is an index into it.
  const char *choices[] = {"yes", "no", nullptr};
  struct Case {
    const char *input;
    int32_t expected;
  };
  const Case kCases[] = {
      {"1\n", 1},
      {"0 \t\r\n", 0},
      {"2\nx\n1x\n0\n", 0},  // out of range, not a number, trailing text
      {"", -1},              // input has ended: no answer rather than asking forever
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.input);
    Input(c.input);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MsgDefaultQuestion(choices, nullptr, nullptr, "Proceed?"), c.expected);
    std::string out = testing::internal::GetCapturedStdout();
    // A search backwards from position 0 can match only at the start. Prompts repeated after a
    // refused line may therefore follow without failing the check.
    EXPECT_EQ(out.rfind(std::string("\n\n") + ProductState_ProductName() +
                            " Question:\nProceed?\n0) yes\n1) no\n\nSelect a number from 0-1: ",
                        0),
              0u);
  }
}

TEST_F(ConsoleTest, HintOffersOkOrOkAndCancel) {
  // "5" is out of range and is asked again; "1" then selects Cancel.
  Input("5\n1\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MsgDefaultHint(1, nullptr, "Careful"), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Hint:\nCareful\n0) OK\n1) Cancel\nSelect a number from 0-1: "),
            std::string::npos);
  Input("1\n0\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(MsgDefaultHint(0, nullptr, "Note"), 0);  // only OK is offered
  // The text is not needed, but the capture has to be ended before another test can start one.
  testing::internal::GetCapturedStdout();
}

TEST(MsgCallbacks, ProgressKeepsItsTextAndEndsTheLineAbove100) {
  testing::internal::CaptureStdout();
  MsgDefaultProgress(nullptr, "Copying disk", -1);
  // The text of the first call stays in use until a percentage above 100 ends the line, so
  // "ignored" must not appear.
  MsgDefaultProgress(nullptr, "ignored", 40);
  MsgDefaultProgress(nullptr, "ignored", 101);
  std::string out = testing::internal::GetCapturedStdout();
  auto field = [](const std::string &text) {
    // The carriage return goes back to the start of the line, and the padding to 79 columns covers
    // a longer text shown before. "Copying disk (-1%)" has 18 characters and gets 61 spaces.
    return "\r" + text + std::string(79 - text.size(), ' ');
  };
  EXPECT_EQ(out, field("Copying disk (-1%)") + field("Copying disk (40%)") +
                     field("Copying disk (101%)") + "\n");
}

TEST_F(ConsoleTest, PostShowsAMessageBoxTitledByType) {
  MsgDefaultPost(2, nullptr, "Disk nearly full");
  // Type 7 has no title of its own here and is shown as "Information".
  MsgDefaultPost(7, nullptr, "Plain");
  std::string shown;
  ASSERT_TRUE(StandIn_ReadState("messagebox", &shown));
  std::string product = ProductState_ProductName();
  EXPECT_EQ(shown, product + " Warning: Disk nearly full\n" + product + " Information: Plain\n");
}

}  // namespace
