// skarn: loads an Intel HEX file, checks its records and uploads it to a VELK-20 board on
// /dev/ttyM<port>. Every end yields exit status 0; the printed lines tell the outcome.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "console/lines.h"
#include "hex/hex.h"
#include "serial/serial.h"
#include "upload/upload.h"

namespace {

// A descriptor among 0, 1 and 2 that is closed would be the next one handed out, and the
// port opened there would take the console lines into the board's flash stream.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) std::_Exit(0);  // nothing safe can be opened: touch no port
    if (null != fd) {             // the lower ones are open by now, so this cannot happen
      close(null);
      std::_Exit(0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  // A reader that goes away must not stop an upload half way: its writes fail with EPIPE
  // and the run goes on to its own end.
  std::signal(SIGPIPE, SIG_IGN);

  // Every line must show the moment it is printed, whatever standard output is, and keep
  // its order with standard error; the progress line ends in '\r', not '\n'.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (argc != 3) {
    std::fputs(kBannerLine, stdout);
    std::fputs(kSkarnUsageLine, stdout);
    return 0;
  }

  std::optional<Content> content = LoadHex(argv[1]);
  if (!content) {
    std::fprintf(stderr, kCannotOpenLine, argv[1]);
    return 0;
  }

  if (ScanHex(*content, stdout)) {
    if (!AskToContinue()) return 0;
  } else {
    std::fputs(kChecksumsOkLine, stdout);
  }
  std::fputs(kProceedLine, stdout);
  std::fputs(kEmptyLine, stdout);

  base = ParsePort(argv[2]);
  DevID = InitCom(base);

  if (!Synchronize()) {
    std::fputs(kNoSyncLine, stdout);
    EndRun();
  }
  std::fputs(kSyncedLine, stdout);
  std::fputs(kEmptyLine, stdout);

  Transfer(content->data.get(), content->n);
}
