// The live view and the plain lines, each told what happened through Printer.
#include "station/screen/printer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "station/args/message.h"
#include "station/screen/view.h"

namespace station {

namespace {

using std::chrono::milliseconds;

// The view is redrawn at most this often, and every second for the elapsed times.
constexpr milliseconds kRedraw{100};
constexpr std::chrono::seconds kTick{1};
// On a terminal that tells its height the view is drawn from the top of the screen, and
// every line of it again this often: whatever else writes to the terminal (a background
// job, a console message) is gone within a second, however far it scrolled the screen.
constexpr milliseconds kWholeRedraw{900};

int RunningRows(const std::vector<Row>& rows) {
  return static_cast<int>(
      std::count_if(rows.begin(), rows.end(), [](const Row& row) { return Active(row.phase); }));
}

std::string Stamped(const std::string& text, WallTime when) {
  return IsoTime(when) + " " + text + "\n";
}

class PlainLines : public Printer {
 public:
  PlainLines(const std::vector<Row>& rows, bool watch, Outlet& out)
      : rows_(rows), watch_(watch), out_(out) {}

  void Opening(const std::string& lines, WallTime when) override {
    for (size_t at = 0; at < lines.size();) {
      size_t end = std::min(lines.find('\n', at), lines.size());
      Say(lines.substr(at, end - at), when);
      at = end + 1;
    }
    if (watch_)
      for (const Row& row : rows_)
        Say("port " + std::to_string(row.port) + ": " + PhaseName(row.phase), when);
  }
  void Moved(size_t i, const Row& before, WallTime when) override {
    for (const std::string& line : PlainEvents(before, rows_[i], when)) Put(line);
  }
  void Stopped(StopAct act, int running, WallTime when) override {
    Say(StopMessage(act, running), when);
  }
  void Note(const std::string& text, WallTime when) override { Say(text, when); }
  void Tick(SteadyTime now, WallTime wall) override {
    out_.Flush();
    TellDropped(wall, out_.Resumed());
    for (const Row& row : rows_)
      if (std::optional<std::string> line = PlainSilence(row, last_tick_, now, wall)) Put(*line);
    last_tick_ = now;
  }
  std::optional<SteadyTime> Due() const override { return std::nullopt; }
  void Closing(SteadyTime, WallTime wall) override {
    TellDropped(wall, out_.Dropped());
    for (const Row& row : rows_)
      out_.Push(watch_ ? PlainShift(row, wall) : PlainVerdict(row, wall));
    for (const Row& row : rows_)
      if (row.standout) out_.Push(Stamped(StandoutText(row), wall));
    out_.Push(Stamped(watch_ ? ShiftTally(rows_) : Tally(rows_), wall));
  }

 private:
  void Say(const std::string& text, WallTime when) {
    if (!text.empty()) Put(Stamped(text, when));
  }
  void Put(const std::string& line) { out_.Line(line); }
  // Lines the output did not take are counted, and said once it takes them again, or at the
  // end.
  void TellDropped(WallTime wall, std::optional<long> dropped) {
    if (dropped)
      out_.Push(Stamped(Message(Counted(static_cast<int>(*dropped), "line") +
                                " not shown: the output did not take them"),
                        wall));
  }

  const std::vector<Row>& rows_;
  bool watch_;
  Outlet& out_;
  SteadyTime last_tick_;
};

class LiveView : public Printer {
 public:
  LiveView(const std::vector<Row>& rows, const std::string& title, bool watch, Outlet& out)
      : rows_(rows), title_(title), watch_(watch), out_(out), plain_(rows, watch, out) {
    Measure();
  }

  void Opening(const std::string& line, WallTime when) override {
    if (!fits_) plain_.Opening(line, when);
  }
  void Moved(size_t i, const Row& before, WallTime when) override {
    if (!fits_) plain_.Moved(i, before, when);
    dirty_ = true;
  }
  void Stopped(StopAct act, int running, WallTime when) override {
    if (!fits_) plain_.Stopped(act, running, when);
    if (act == StopAct::kFinish && stop_ == StopAct::kNone) stop_ = act;
    if (act == StopAct::kTerminate || act == StopAct::kQuit) stop_ = StopAct::kTerminate;
    dirty_ = true;
  }
  void Note(const std::string& text, WallTime when) override {
    if (!fits_) plain_.Note(text, when);
    note_ = text;
    dirty_ = true;
  }
  void Resized(WallTime when) override {
    bool was = fits_;
    Measure();
    if (!was && !fits_) return;
    out_.Push(ClearScreen());
    drawn_.clear();
    view_.node_widths.clear();
    started_ = true;  // the cursor is at the top of the clean screen
    dirty_ = true;
    if (!fits_)
      plain_.Note(
          Message("the terminal (" + std::to_string(width_) + "x" + std::to_string(height_) +
                  ") is too small for the view; plain lines until it grows"),
          when);
  }
  void Tick(SteadyTime now, WallTime wall) override {
    out_.Flush();
    if (!fits_) {
      plain_.Tick(now, wall);
      return;
    }
    bool due = now - last_draw_ >= kRedraw && (dirty_ || now - last_draw_ >= kTick);
    if (due) Draw(now, false);
  }
  std::optional<SteadyTime> Due() const override {
    // While the output is behind, the station waits for it to take bytes again.
    if (!fits_ || out_.Waiting()) return std::nullopt;
    return last_draw_ + (dirty_ ? milliseconds(kRedraw) : milliseconds(kTick));
  }
  void Closing(SteadyTime now, WallTime wall) override {
    if (!fits_) {
      plain_.Closing(now, wall);
      return;
    }
    Draw(now, true);
    out_.Push(FitLines(watch_ ? ShiftSummary(rows_) : ViewSummary(rows_), width_));
  }

 private:
  void Measure() {
    TerminalSize size = SizeOfTerminal(out_.fd());
    width_ = size.width;
    height_ = size.height;
    fits_ = ViewFits(rows_.size(), width_, height_);
  }
  std::string Notice() const {
    int running = RunningRows(rows_);
    if (stop_ != StopAct::kNone && running == 0) return "Stopped.";
    if (stop_ != StopAct::kNone) return StopMessage(stop_, running);
    if (!note_.empty()) return note_;
    if (watch_) return "Watching the sockets; Ctrl-C stops.";
    return "";
  }
  // A frame the output cannot take now is not kept: the next one is drawn once it can.
  void Draw(SteadyTime now, bool last) {
    view_.title = title_;
    view_.rows = rows_;
    view_.notice = Notice();
    KeepWidths(view_);
    std::vector<std::string> lines = RenderView(view_, now, width_, height_);
    bool anchored = height_ > 0;
    bool whole = anchored && (last || drawn_.empty() || now - last_whole_ >= kWholeRedraw);
    std::string frame = RedrawView(whole ? std::vector<std::string>{} : drawn_, lines, anchored);
    // The first frame of the view: what the screen showed is scrolled up into the terminal's
    // history, and the view starts at the top.
    if (anchored && !started_) frame = std::string(static_cast<size_t>(height_) - 1, '\n') + frame;
    if (last) {
      out_.Push(frame);
    } else if (!out_.Frame(frame)) {
      return;
    }
    drawn_ = lines;
    dirty_ = false;
    last_draw_ = now;
    started_ = true;
    if (whole) last_whole_ = now;
  }

  const std::vector<Row>& rows_;
  std::string title_;
  bool watch_;
  Outlet& out_;
  PlainLines plain_;  // while the terminal is too small
  int width_ = 80;
  int height_ = 0;
  bool fits_ = false;
  StopAct stop_ = StopAct::kNone;  // kFinish, then kTerminate once the uploads are ended
  std::string note_;
  ViewState view_;  // the widths it keeps for the run
  std::vector<std::string> drawn_;
  bool dirty_ = true;
  bool started_ = false;  // a frame is on the screen, drawn from its top
  SteadyTime last_draw_;
  SteadyTime last_whole_;
};

}  // namespace

std::string StopMessage(StopAct act, int running) {
  switch (act) {
    case StopAct::kFinish:
      return "stopping: no new uploads, " + std::to_string(running) +
             " running finish; a second signal ends them";
    case StopAct::kTerminate:
    case StopAct::kQuit:
      return "ending " + Counted(running, "running upload");
    case StopAct::kNone:
    case StopAct::kKill:
      break;
  }
  return "";
}

bool WantsLiveView(int fd, const char* term) {
  return isatty(fd) && term && *term && std::strcmp(term, "dumb") != 0;
}

std::unique_ptr<Printer> MakePlainLines(const std::vector<Row>& rows, bool watch, Outlet& out) {
  return std::make_unique<PlainLines>(rows, watch, out);
}

std::unique_ptr<Printer> MakeLiveView(const std::vector<Row>& rows, const std::string& title,
                                      bool watch, Outlet& out) {
  return std::make_unique<LiveView>(rows, title, watch, out);
}

}  // namespace station
