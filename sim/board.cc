// The board's answers.
#include "sim/board.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "hex/hex_core.h"
#include "io/io.h"

namespace boardsim {

namespace {

// Checked when the next mark ends the record, as the board only knows then that it is
// complete: its bytes must sum to 0 modulo 256. An odd digit or a byte that is no digit
// spoils it.
bool RecordSumsToZero(const std::string& record) {
  // The leading mark is not a digit, so it is left out of the count. A bare ":" has no digits,
  // sums to 0 and passes, so two marks in a row are acknowledged.
  if ((record.size() - 1) % 2 != 0) return false;
  unsigned sum = 0;
  for (size_t i = 1; i + 1 < record.size(); i += 2) {
    int high = HexDigitValue(record[i]);
    int low = HexDigitValue(record[i + 1]);
    if (high < 0 || low < 0) return false;
    // For ":00000001FF" the bytes add up to 1 + 255 = 256, which is 0 modulo 256, so the record is
    // good.
    sum += static_cast<unsigned>(high * 16 + low);
  }
  return sum % 256 == 0;
}

std::string SyncAnswer(Board& board, const Misbehaviour& mis, unsigned char byte) {
  // Line noise before the first mark is ignored.
  if (byte != kRecordMark) return "";
  long attempt = ++board.sync_attempts;
  // The silent range is tested first and wins where the two overlap: with silent_sync 2 and
  // refuse_sync 3, attempts 1 and 2 get nothing, attempt 3 gets '!' and attempt 4 synchronises.
  if (attempt <= mis.silent_sync) return "";
  if (attempt <= mis.refuse_sync) return std::string(1, kBoardRefusal);
  board.synced = true;
  // The accepted sync mark also opens record 1, so the host goes straight on with that record's
  // digits.
  board.record = 1;
  board.current = std::string(1, kRecordMark);
  return std::string(1, kAck);
}

std::string StreamAnswer(Board& board, const Misbehaviour& mis, unsigned char byte) {
  if (byte != kRecordMark) {
    // Echoed whatever it is; a character that is no hex digit shows only when the next mark has
    // the record checked.
    board.current += static_cast<char>(byte);
    return std::string(1, static_cast<char>(byte));
  }
  bool good = RecordSumsToZero(board.current);
  // Kept even when its sum is wrong, so ImageText shows what arrived, not just what was accepted.
  board.records.push_back(board.current);
  board.current = std::string(1, kRecordMark);
  // Counted up before the comparison, so refuse_record means the record this mark opens: the mark
  // ending record 1 is refused when it is 2.
  ++board.record;
  if (!good || board.record == mis.refuse_record) return std::string(1, kBoardRefusal);
  return std::string(1, kAck);
}

}  // namespace

Answer Receive(Board& board, const Misbehaviour& mis, unsigned char byte) {
  board.received += static_cast<char>(byte);
  long index = ++board.received_count;
  Answer answer;
  // The board's state moves on before any override is looked up, so a rule changes only what the
  // host sees: a silenced sync mark still leaves the board synced.
  answer.bytes = board.synced ? StreamAnswer(board, mis, byte) : SyncAnswer(board, mis, byte);

  auto rule = mis.at.find(index);
  if (rule == mis.at.end()) return answer;
  const Action& action = rule->second;
  answer.delay_ms = action.delay_ms;
  switch (action.kind) {
    case Action::Kind::kNormal:
      break;
    case Action::Kind::kSilent:
      answer.bytes.clear();
      break;
    case Action::Kind::kZero:
      answer.bytes = std::string(1, '\0');
      break;
    case Action::Kind::kStar:
      answer.bytes = std::string(1, kAck);
      break;
    case Action::Kind::kDouble:
      // Without this, doubling a byte that gets no answer would still send nothing; it sends "**"
      // instead.
      if (answer.bytes.empty()) answer.bytes = std::string(1, kAck);
      answer.bytes += answer.bytes;
      break;
    case Action::Kind::kByte:
      answer.bytes = std::string(1, static_cast<char>(action.byte));
      break;
    case Action::Kind::kHangup:
      answer.bytes.clear();
      answer.hangup = true;
      break;
  }
  return answer;
}

std::string ImageText(const Board& board) {
  std::string text;
  auto add = [&text](const std::string& record) {
    if (record.size() > 1) text += record + "\n";
  };
  for (const std::string& record : board.records) add(record);
  // The last record has no later mark to move it into records, so it is added from here, complete
  // or not.
  add(board.current);
  return text;
}

std::optional<Action> ParseAction(const std::string& text) {
  struct Name {
    const char* text;
    Action::Kind kind;
  };
  static constexpr Name kNames[] = {
      {"normal", Action::Kind::kNormal}, {"silent", Action::Kind::kSilent},
      {"zero", Action::Kind::kZero},     {"star", Action::Kind::kStar},
      {"double", Action::Kind::kDouble}, {"hangup", Action::Kind::kHangup},
  };

  size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  Action action;
  bool known = false;
  for (const Name& n : kNames)
    if (name == n.text) {
      action.kind = n.kind;
      known = true;
    }
  if (!known) {
    // A given byte: 0x followed by one or two hex digits.
    if (name.size() < 3 || name.size() > 4 || name.compare(0, 2, "0x") != 0) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(name.c_str() + 2, &end, 16);
    if (*end != '\0') return std::nullopt;
    action.kind = Action::Kind::kByte;
    action.byte = static_cast<unsigned char>(value);
  }
  if (colon != std::string::npos) {
    std::optional<uint64_t> delay = io::ParseDigits(std::string_view(text).substr(colon + 1));
    if (!delay || *delay > uint64_t(LONG_MAX)) return std::nullopt;
    action.delay_ms = static_cast<long>(*delay);
  }
  return action;
}

}  // namespace boardsim
