// Console output shows the moment it is printed, whatever standard output is. The tool
// is caught while it waits for the operator's answer: everything printed up to then,
// the question without a line end included, must already have arrived.
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/cli/fixtures.h"

namespace {

enum class Kind { kPipe, kTerminal, kFile };

// Where the tool's standard output and error both go, and how the test watches it.
struct Sink {
  Kind kind;
  int tool_end = -1;  // the tool's standard output and error
  int watch = -1;     // readable when the tool has written: the far end, or an inotify
  std::string path;   // for a file
};

Sink MakeSink(Kind kind, const TempDir& dir) {
  Sink s;
  s.kind = kind;
  switch (kind) {
    case Kind::kPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) == 0) {
        s.watch = fds[0];
        s.tool_end = fds[1];
      }
      break;
    }
    case Kind::kTerminal: {
      // Raw, so the terminal passes the bytes through as the tool wrote them.
      termios raw{};
      cfmakeraw(&raw);
      openpty(&s.watch, &s.tool_end, nullptr, &raw, nullptr);
      break;
    }
    case Kind::kFile:
      s.path = dir.path() + "/console";
      s.tool_end = open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      s.watch = inotify_init1(IN_CLOEXEC);
      inotify_add_watch(s.watch, s.path.c_str(), IN_MODIFY);
      break;
  }
  return s;
}

// What the tool has written so far, as soon as it ends with `tail` (or kHang has passed).
std::string WrittenUpTo(const Sink& s, std::string_view tail) {
  std::string text;
  if (s.kind != Kind::kFile) {
    ReadUntil(s.watch, text, tail);
    return text;
  }
  // The file is read again after every write the watch reports; the events themselves
  // tell nothing more.
  std::string events;
  ReadUntil(s.watch, events, [&](const std::string&) {
    text = ReadFile(s.path);
    return text.ends_with(tail);
  });
  return text;
}

std::string WrittenInAll(const Sink& s, std::string so_far) {
  if (s.kind == Kind::kFile) return ReadFile(s.path);
  ReadToEnd(s.watch, so_far);
  return so_far;
}

TEST(Console, LinesArriveAsPrintedOnAPipeATerminalAndAFile) {
  TempDir dir;
  std::string hex = dir.Write("fw.hex", Replace(kCleanHex, "01FF", "01FE"));
  const std::string asked = kLoaded + "** Checksum error on line 5\n" + kQuestion;

  for (Kind kind : {Kind::kPipe, Kind::kTerminal, Kind::kFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Sink sink = MakeSink(kind, dir);
    ASSERT_GE(sink.tool_end, 0);
    ASSERT_GE(sink.watch, 0);
    int operator_side = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&operator_side, &terminal, nullptr, nullptr, nullptr), 0);

    pid_t child = Spawn({kSkarn, hex, kNoPort}, terminal, sink.tool_end, sink.tool_end);
    close(terminal);
    close(sink.tool_end);

    std::string text = WrittenUpTo(sink, kQuestion);
    EXPECT_EQ(text, asked);
    ASSERT_EQ(write(operator_side, "n\n", 2), 2);
    EXPECT_EQ(WaitFor(child), 0);
    EXPECT_EQ(WrittenInAll(sink, text), asked + kExiting);
    close(operator_side);
    close(sink.watch);
  }
}

}  // namespace
