// The station's start-up, before any upload.
#include "station/outputs/take.h"

namespace station {

std::optional<Held> TakeOutputs(const Options& options, const std::string& folder, WallTime now,
                                std::string& why) {
  Outputs outputs{options.record, options.metrics, options.serial.file};
  if (!CheckOutputs(options.image, outputs, why)) return std::nullopt;
  std::optional<Claims> claims = ClaimStation(options.ports, options.watch, outputs, folder, why);
  if (!claims) return std::nullopt;
  Held held{std::move(*claims), std::nullopt, {}, "", {}};
  if (!options.record) return held;
  std::string reason;
  held.record = OpenRecordFile(*options.record, reason);
  if (!held.record) {
    why = "cannot open the record file " + *options.record + ": " + reason;
    return std::nullopt;
  }
  if (held.claims.alone_on_record() &&
      !CloseDeadStarts(*held.record, HostName(), now, held.closed, reason))
    held.warning = reason;
  if (options.watch &&
      !FinishedBoards(*options.record, HostName(), options.ports, held.finished, reason))
    held.warning += (held.warning.empty() ? "" : "; ") + reason;
  held.claims.ShareRecord();
  return held;
}

}  // namespace station
