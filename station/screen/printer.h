// What the operator is told, apart from how a terminal shows it: the station says what
// happened, and a printer shows it, as the live view or as plain lines. Which one is chosen
// once, when the station starts (ChoosePrinter); the live view itself falls back to plain
// lines while its terminal is too small.
//
//   Printer         what happened: a row moved on (an upload started, its phase or
//                   percentage moved, it ended, its record was lost, its socket emptied), a
//                   stop was taken, a note of the station's own; and Tick, at every wake.
//   StopMessage     the one text of a stop taken.
//   WantsLiveView   whether standard output is a terminal that can draw the view.
//   MakePlainLines  the plain lines; MakeLiveView the live view on a terminal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/rows/row.h"
#include "station/rows/stop.h"
#include "station/screen/outlet.h"

namespace station {

class Printer {
 public:
  virtual ~Printer() = default;
  // The station has started on its rows: the lines, one a '\n', that name the image, the
  // ports and the outputs.
  virtual void Opening(const std::string& lines, WallTime when) = 0;
  // rows[i] (the rows the printer was made for) has moved on from before, at when.
  virtual void Moved(size_t i, const Row& before, WallTime when) = 0;
  // A stop the station took (an act other than kNone), with that many uploads running on.
  virtual void Stopped(StopAct act, int running, WallTime when) = 0;
  // A message of the station's own, such as a metrics file that cannot be written. An empty
  // text: the last one no longer holds.
  virtual void Note(const std::string& text, WallTime when) = 0;
  // The terminal may have changed its size.
  virtual void Resized(WallTime) {}
  // Writes what is due at now: a redraw, what the output could not take before.
  virtual void Tick(SteadyTime now, WallTime wall) = 0;
  // When Tick is due next, at the latest.
  virtual std::optional<SteadyTime> Due() const = 0;
  // The station has ended: what stays on the terminal, or closes the plain lines (a shift's,
  // for a printer made for watch mode).
  virtual void Closing(SteadyTime now, WallTime wall) = 0;
};

// "stopping: no new uploads, 2 running finish; a second signal ends them", "ending 2 running
// uploads"; empty for an act that needs no words.
std::string StopMessage(StopAct act, int running);

// A terminal that can take the view's escape sequences: not TERM=dumb, nor no TERM at all.
bool WantsLiveView(int fd, const char* term);

// The title names the image; rows and out outlive the printer.
std::unique_ptr<Printer> MakePlainLines(const std::vector<Row>& rows, bool watch, Outlet& out);
std::unique_ptr<Printer> MakeLiveView(const std::vector<Row>& rows, const std::string& title,
                                      bool watch, Outlet& out);

}  // namespace station
