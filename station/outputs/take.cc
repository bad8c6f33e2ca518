// The station's start-up, before any upload.
#include "station/outputs/take.h"

namespace station {

// Nothing comes back when a step that must succeed fails, with the reason in why. Returning early
// after the claims destroys them, which closes their lock files, so a failed start leaves no port
// taken.
std::optional<Held> TakeOutputs(const Options& options, const std::string& folder, WallTime now,
                                std::string& why) {
  Outputs outputs{options.record, options.metrics, options.serial.file};
  // Comes before anything is opened for writing, so a path that names the image or a foreign file
  // is refused untouched.
  if (!CheckOutputs(options.image, outputs, why)) return std::nullopt;
  std::optional<Claims> claims = ClaimStation(options.ports, options.watch, outputs, folder, why);
  if (!claims) return std::nullopt;
  Held held{std::move(*claims), std::nullopt, std::nullopt, {}, "", std::nullopt, {}};
  if (!options.record) return held;
  std::string reason;
  held.record = OpenRecordFile(*options.record, reason);
  if (!held.record) {
    why = "cannot open the record file " + *options.record + ": " + reason;
    return std::nullopt;
  }
  const std::string host = HostName();
  StateRead read;
  held.state = OpenRecordState(*options.record, host, read, why);
  if (!held.state) return std::nullopt;
  held.highest_serial = read.highest_serial;
  // A record older than its state is read through once; after that only the state is.
  if (held.claims.alone_on_record() &&
      !(read.made
            ? CloseDeadStarts(*held.record, host, now, held.closed, held.highest_serial, reason)
            : CloseLeftOpen(*held.state, *held.record, read.open_starts, now, held.closed, reason)))
    held.warning = "cannot close the uploads an earlier station left open in " + *options.record +
                   ": " + reason;
  // A failure here, like one to close old uploads, only adds to the warning; the station still
  // starts.
  if (options.watch && !FinishedBoards(*options.record, host, options.ports, held.finished, reason))
    held.warning += (held.warning.empty() ? "" : "; ") + reason;
  // Must follow the closing above: a second station waits in ClaimStation for the shared lock
  // until this one gives up its exclusive one, so it goes on only once the old uploads are dealt
  // with.
  held.claims.ShareRecord();
  return held;
}

bool CheckRecordedSerials(const Held& held, const std::string& record, const SerialFile& numbers,
                          std::string& why) {
  const std::optional<uint64_t>& recorded = held.highest_serial;
  // Only a recorded number inside the range can clash. With range 100 to 199 and 150 recorded, a
  // file ending at 150 passes, while one ending at 149, or holding none, is refused.
  if (!recorded || *recorded < numbers.range.first || *recorded > numbers.range.last) return true;
  const std::optional<uint64_t>& last = numbers.read.last;  // nothing taken yet
  if (last && *last >= *recorded) return true;
  why = "the record file " + record + " holds serial number " + std::to_string(*recorded) +
        " of this host, and the numbers file " + numbers.path +
        (last ? " ends at " + std::to_string(*last) : std::string(" holds none")) +
        ": the numbers file has lost numbers, which would go out twice";
  return false;
}

}  // namespace station
