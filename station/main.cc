// skarn-station: flashes one image to the boards on many ports at once through skarn.
//
//   skarn-station [OPTION...] FILE.hex PORT...   (the options: kOptions in args.cc)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "io/options.h"

#include "station/args/args.h"
#include "station/image/image.h"
#include "station/loop/run.h"
#include "station/loop/spawn.h"
#include "station/outputs/take.h"
#include "station/ports/trigger.h"
#include "station/rows/row.h"

namespace station {

namespace {

// A closed descriptor among 0, 1 and 2 would be the next one handed out: the image, its
// copy or the record would take it, and the plain lines would land in the record.
bool OpenStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) != fd) return false;
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  if (!OpenStandardStreams()) return kExitUsage;
  // A file-size limit reached while writing the image's copy, the record or the metrics
  // fails that write with EFBIG, which is reported, instead of killing the station unheard.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string why;
  std::optional<Options> parsed =
      ParseArguments(std::vector<std::string>(argv + 1, argv + argc), why);
  if (!parsed) {
    Complain(why);
    std::fputs((kStationUsageLine + io::TryHelpLine(kStation)).c_str(), stderr);
    return kExitUsage;
  }
  const Options& options = *parsed;
  if (options.help || options.version) {
    std::fputs((options.help ? StationHelp() : io::VersionLine(kStation)).c_str(), stdout);
    return kExitOk;
  }

  std::optional<std::string> skarn = FindSkarn(options.skarn, why);
  if (!skarn) {
    Complain(why);
    return kExitUsage;
  }
  std::optional<Image> image = CheckImage(options.image, why);
  if (!image) {
    // After skarn's own lines, when they were printed: the file and the reason.
    Complain(why);
    return kExitUsage;
  }
  // No output may destroy an input, and no other station may share a port or the metrics;
  // a record that cannot be kept stops the station now, not after the boards are flashed.
  std::optional<Held> held = TakeOutputs(options, kClaimFolder, WallClock::now(), why);
  if (!held) {
    Complain(why);
    return kExitUsage;
  }
  if (!held->warning.empty()) Complain(held->warning);
  // A port whose UART holds every answer for its receive time-out costs minutes per image.
  WarnAboutTriggers(options.ports, ImageExchanges(image->upload_path), stdout);

  // Where each board's number goes, and the numbers file, checked before any board is touched.
  std::optional<SerialNumbers> serials;
  if (options.serial.file) {
    serials = StartSerials(options.serial, image->upload_path, why);
    if (!serials ||
        (options.record && !CheckRecordedSerials(*held, *options.record, serials->file, why))) {
      Complain("serial numbers: " + why);
      return kExitUsage;
    }
  }
  return RunStation(
      options, *image, RealWorld(*skarn), held->record ? &*held->record : nullptr,
      serials ? &*serials : nullptr, held->closed, held->state ? &*held->state : nullptr,
      [&] { held->claims.ReleasePorts(); }, held->finished);
}

}  // namespace station

int main(int argc, char** argv) {
  return station::Main(argc, argv);
}
