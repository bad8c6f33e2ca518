// The conversation with the board: synchronise, stream the content one character at a
// time with an acknowledgement at every record mark, close with one more ':'.
#include <cstdio>

#include "console/lines.h"
#include "serial/serial.h"
#include "upload/upload.h"

namespace {

enum class TransferState { kRunning, kRefused, kComplete };

// A progress line follows every hex digit whose count is a multiple of this.
constexpr int kProgressStep = 8;

void PrintProgress(int k, int n) {
  double percent = static_cast<double>(k) / n * 100;
  std::printf(kProgressLine, percent);
}

}  // namespace

// No pause between attempts; a time-out is never '*'.
bool Synchronize() {
  std::optional<char> answer;
  for (int attempt = 1; attempt <= kSyncAttempts; ++attempt) {
    SendData(kRecordMark);
    answer = ReadData();
    if (answer == kAck) return true;
  }
  return false;
}

// The content starts with the first record's digits: the last ':' of the synchronisation
// is the mark that precedes them.
void Transfer(const char* content, int n) {
  TransferState state = n == 0 ? TransferState::kComplete : TransferState::kRunning;
  int k = 0;
  while (state == TransferState::kRunning) {
    char c = content[k++];
    SendData(static_cast<unsigned char>(c));
    std::optional<char> answer = ReadData();
    if (c == kRecordMark) {
      if (answer != kAck)
        state = TransferState::kRefused;
      else if (k == n)
        state = TransferState::kComplete;
      continue;
    }
    if (answer == kDigitRefusal) {
      std::fputs(kUploadErrorLine, stdout);
      EndRun();
    }
    if (k == n)
      state = TransferState::kComplete;
    else if (k % kProgressStep == 0)
      PrintProgress(k, n);
  }

  // The closing exchange: its answer is not examined.
  SendData(kRecordMark);
  ReadData();

  if (state == TransferState::kComplete) {
    std::fputs(kCompleteLine, stdout);
    std::fputs(kSuccessLine, stdout);
  } else {
    std::fputs(kFailedLine, stdout);
  }
  EndRun();
}
