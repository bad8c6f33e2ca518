// The station's loop over the uploads: it starts a skarn per port, follows each one's
// output, shows the uploads, records every upload that ends and takes the stop signals.
//
//   RunStation  the loop; returns the exit status.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/args/args.h"
#include "station/image/image.h"
#include "station/loop/world.h"
#include "station/records/finished.h"
#include "station/records/recordfile.h"
#include "station/records/recordstate.h"

namespace station {

// world: what the loop runs on (RealWorld: this machine, running skarn); record: the record
// file, or none; serials: each board's number and image, with --serials;
// closed: the port of each upload a station before this one left open, closed at the start;
// state: the record's, where each upload's start is noted before skarn runs;
// ended: called once the last upload has ended and the metrics are written, before the wait
// for a slow reader of the output (the claims on the ports are let go there);
// finished: in watch mode, the boards a station before finished, by port (FinishedBoards).
int RunStation(const Options& options, const Image& image, const World& world, RecordFile* record,
               SerialNumbers* serials = nullptr, const std::vector<int>& closed = {},
               RecordState* state = nullptr, const std::function<void()>& ended = nullptr,
               const std::map<int, FinishedBoard>& finished = {});

}  // namespace station
