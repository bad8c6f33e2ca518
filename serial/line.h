// The line to the board and the board's protocol: the facts skarn, the station, the board
// simulator and the benchmark share. Plain constants and one pure helper; nothing here has
// state or ends the process.
//
//   kLineBaud, kLineSpeed, kLineFormat, kCharacterBits  the line every upload runs at.
//   kReplyTimeoutMs                                     skarn's wait for each answer.
//   kRecordMark, kAck, kDigitRefusal, kSyncAttempts     the board's protocol.
//   NodeFor                                             the node of a port, "/dev/ttyM<port>".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The line every upload runs at: 9600 baud, 8 data bits, no parity, one stop bit.
inline constexpr long kLineBaud = 9600;
// The same in RsInit's terms.
inline constexpr char kLineSpeed[] = "9600";
inline constexpr char kLineFormat[] = "8N1";
// A character on that line: a start bit, eight data bits and a stop bit.
inline constexpr int kCharacterBits = 10;

constexpr bool SpellsDecimal(std::string_view text, long value) {
  for (size_t i = text.size(); i-- > 0; value /= 10)
    if (text[i] != '0' + value % 10) return false;
  return value == 0;
}
static_assert(SpellsDecimal(kLineSpeed, kLineBaud));

// skarn waits this long for each answer of the board.
inline constexpr int kReplyTimeoutMs = 2000;

// The board's protocol. The host sends kRecordMark until the board answers kAck, at most
// kSyncAttempts times; then each character of the content, each answered: a mark by kAck
// when the board took the record it ends, a digit by its echo, or by kDigitRefusal, which
// stops the upload.
inline constexpr char kRecordMark = ':';
inline constexpr char kAck = '*';
inline constexpr char kDigitRefusal = '\0';
inline constexpr int kSyncAttempts = 257;

// The node of a port: its number in signed decimal after "/dev/ttyM". The production station
// and the board simulator name the nodes by it too.
inline constexpr char kNodePattern[] = "/dev/ttyM%d";
// The node for a port, by kNodePattern: "/dev/ttyM3" for 3.
inline std::string NodeFor(int port) {
  char node[32];
  std::snprintf(node, sizeof node, kNodePattern, port);
  return node;
}
