// The board's answers on their own, without a line.
#include <gtest/gtest.h>

#include "sim/board.h"

using namespace boardsim;

namespace {

std::string Feed(Board& board, const Misbehaviour& mis, const std::string& bytes) {
  std::string answers;
  for (char c : bytes) answers += Receive(board, mis, static_cast<unsigned char>(c)).bytes;
  return answers;
}

TEST(BoardState, SyncAttemptsSilentThenRefusedThenAccepted) {
  Misbehaviour mis;
  mis.silent_sync = 2;
  mis.refuse_sync = 3;
  Board board;
  // Noise before the first mark is no attempt and gets no answer.
  EXPECT_EQ(Feed(board, mis, "0::"), "");
  EXPECT_EQ(Feed(board, mis, ":"), "!");
  EXPECT_EQ(Feed(board, mis, ":"), "*");
  EXPECT_TRUE(board.synced);
  EXPECT_EQ(board.sync_attempts, 4);
}

TEST(BoardState, MarksAcceptedOnlyAfterAGoodRecord) {
  Misbehaviour mis;
  mis.refuse_record = 4;
  Board board;
  // Record 1 sums to zero, record 2 does not, record 3 is good but its end opens record 4.
  std::string stream = ":0400000001020304F2:0400040005060708DF:00000001FF:";
  std::string answers = Feed(board, mis, stream);
  EXPECT_EQ(answers, "*0400000001020304F2*0400040005060708DF!00000001FF!");
  EXPECT_EQ(ImageText(board), ":0400000001020304F2\n:0400040005060708DF\n:00000001FF\n");
  EXPECT_EQ(board.received, stream);
}

// Each record is judged when the next mark ends it; only the last answer is the verdict.
TEST(BoardState, ARecordIsRefusedUnlessItsBytesSumToZero) {
  struct Case {
    const char* name;
    std::string record;
    char verdict;
  } cases[] = {
      {"good", "00000001FF", '*'},
      {"sum off by 0x80", "0300300002337A9E", '!'},
      {"sum off by 1", "00000001FE", '!'},
      {"a digit left over", "00000001FF0", '!'},
      // A bad digit weighs -1 or -16, which the other byte makes up: the sum alone is zero.
      {"a bad low digit", "010G", '!'},
      {"a bad high digit", "10G0", '!'},
      {"no digit", "", '*'},
  };
  for (const Case& c : cases) {
    Board board;
    std::string answers = Feed(board, {}, ":" + c.record + ":");
    EXPECT_EQ(answers, "*" + c.record + c.verdict) << c.name;
  }
}

TEST(BoardState, RulesReplaceTheAnswerToOneByte) {
  Misbehaviour mis;
  mis.at[2] = *ParseAction("double");
  mis.at[3] = *ParseAction("0x41:2500");
  mis.at[4] = *ParseAction("hangup");
  Board board;
  Feed(board, mis, ":");
  EXPECT_EQ(Receive(board, mis, '0').bytes, "00");
  Answer late = Receive(board, mis, '4');
  EXPECT_EQ(late.bytes, "A");
  EXPECT_EQ(late.delay_ms, 2500);
  EXPECT_TRUE(Receive(board, mis, '0').hangup);

  // Doubling an answer the board would not give sends two acknowledgements.
  Misbehaviour silent;
  silent.silent_sync = 1;
  silent.at[1] = *ParseAction("double");
  Board quiet;
  EXPECT_EQ(Receive(quiet, silent, ':').bytes, "**");
}

TEST(BoardState, ActionTexts) {
  for (const char* good : {"normal", "silent", "zero", "star", "double", "hangup", "0x0", "0xff",
                           "normal:1500", "silent:0"})
    EXPECT_TRUE(ParseAction(good)) << good;
  for (const char* bad : {"", "loud", "0x", "0x100", "0xg1", "zero:", "zero:-1", "zero:1s", "x:1"})
    EXPECT_FALSE(ParseAction(bad)) << bad;
}

}  // namespace
