// skarn: loads an Intel HEX file, checks its records and uploads it to a VELK-20 board on
// /dev/ttyM<port>. Every end yields exit status 0; the printed lines tell the outcome.
#include <unistd.h>

#include <cstdio>

#include "hex/hex.h"
#include "serial/serial.h"
#include "upload/upload.h"

int main(int argc, char** argv) {
  // Every line must show the moment it is printed, whatever standard output is, and keep
  // its order with standard error; the progress line ends in '\r', not '\n'.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (argc != 3) {
    std::printf("VELK-20 Firmware Uploader for Linux v0.1\n");
    std::printf("  skarn [filename.hex] [port]\n\n");
    return 0;
  }

  std::optional<Content> content = LoadHexFile(argv[1]);
  if (!content) {
    std::fprintf(stderr, "Cannot open %s.\n", argv[1]);
    return 0;
  }

  if (ScanPhase(*content)) {
    if (!AskToContinue()) return 0;
  } else {
    std::printf("EOL checksums OK...\n");
  }
  std::printf("Proceed with firmware upload \n");
  std::printf("\n");

  base = ParsePort(argv[2]);
  DevID = InitCom(base);

  if (!Synchronize()) {
    std::printf("Failed to Synchronize communication, Aborting!\n");
    close(DevID);
    return 0;
  }
  std::printf("VELK Synchronized, starting uploading...\n");
  std::printf("\n");

  Transfer(content->data.get(), content->n);
}
