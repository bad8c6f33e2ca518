// skarn-station: runs one skarn per port at once, follows each one's output, shows the
// uploads live on a terminal or as plain lines elsewhere, and records every upload that ends.
// skarn is driven only through its command line, its output lines and its exit status.
//
// Its parts, each with a header of its own:
//   station/core.h      the command line, skarn's output, the rows and the record's line,
//                       free of processes and clocks.
//   station/view.h      the live view and the plain lines, and the terminal they go to.
//   station/edges.h     the image check and the record file.
//   station/loop.h      finding and starting skarn, and RunStation, the loop over the
//                       uploads (run.cc).
//   station/stop.h      the stop rules: what each stop signal does, as a step.
//   station/steps.h     the rows' moves the loop makes itself, as steps.
//   station/printer.h   what the operator is told, apart from how it is shown.
//   station/outlet.h    standard output, written without blocking.
//   station/watch.h     watch mode's idea of a board plugged in or taken out.
//   station/diagnose.h  why a node cannot be opened.
//   station/trigger.h   the UART receive trigger check made before the uploads.
//   station/metrics.h   the counters file for the site's monitoring.
#pragma once

#include "station/core.h"
#include "station/edges.h"
#include "station/loop.h"
#include "station/view.h"
#include "station/watch.h"
