// The account of the uploads, and every output drawn from it.
#include "station/outputs/account.h"

#include "station/args/args.h"
#include "station/ports/diagnose.h"
#include "station/records/record.h"
#include "station/rows/steps.h"

namespace station {

namespace {

// The counters' file drawn again from the rows (or, held, only when due); what it says of
// itself: a write that failed (told once), or one that works again.
void WriteCounts(Account& account, SteadyTime now, WallTime when, bool held = false) {
  std::string why;
  bool written = held ? WriteHeldMetrics(account.metrics, account.rows, now, why)
                      : WriteMetrics(account.metrics, account.rows, now, why);
  if (!written) {
    account.printer->Note(why, when);
    account.metrics_failing = true;
  } else if (account.metrics_failing && account.metrics->failure.empty()) {
    account.printer->Note("", when);
    account.metrics_failing = false;
  }
}

// The socket test over the uploads this run has seen, and the rows whose verdict it changed
// shown.
void TestSockets(Account& account, WallTime when) {
  std::vector<std::optional<socket_test::Standout>> verdicts = SocketVerdicts(account.rows);
  for (size_t i = 0; i < account.rows.size(); ++i) {
    if (SameStandout(verdicts[i], account.rows[i].standout)) continue;
    Row next = account.rows[i];
    next.standout = verdicts[i];
    Show(account, i, next, when);
  }
}

// skarn's line for a node it could not open, up to the node: "Error opening device : ".
constexpr std::string_view kOpenError = UpTo(kOpenErrorLine, '%');

}  // namespace

void Show(Account& account, size_t i, const Row& next, WallTime when) {
  Row before = account.rows[i];
  account.rows[i] = next;
  account.printer->Moved(i, before, when);
}

void Start(Account& account, size_t i, const Row& started, SteadyTime now, WallTime when) {
  Show(account, i, started, when);
  WriteCounts(account, now, when);
}

std::vector<AppendResult> QueueStart(Account& account, size_t i, SteadyTime now) {
  return QueueRecord(*account.record,
                     RecordStartJson(account.rows[i], *account.image, account.host), StartTag(i),
                     now);
}

std::vector<AppendResult> End(Account& account, size_t i, const std::string& outcome,
                              SteadyTime now, WallTime wall) {
  Row next = account.rows[i];
  next.phase = Phase::kDone;
  next.outcome = outcome;
  next.ok = outcome == kSuccessOutcome;
  next.ended = now;
  next.ended_wall = wall;
  // skarn says only that it could not open the node; the station can tell why.
  if (outcome.starts_with(kOpenError)) next.diagnosis = DiagnoseNode(next.node);
  CountEnd(next);
  Show(account, i, next, wall);
  std::vector<AppendResult> done;
  if (account.record)
    done = QueueRecord(*account.record, RecordJson(next, *account.image, account.host), EndTag(i),
                       now);
  TestSockets(account, wall);
  WriteCounts(account, now, wall);
  return done;
}

void Lose(Account& account, size_t i, const std::string& why, SteadyTime now, WallTime when) {
  Row next = account.rows[i];
  next.record_error = why;
  ++next.unrecorded;
  Show(account, i, next, when);
  WriteCounts(account, now, when);
}

std::optional<SteadyTime> CountsDue(const Account& account) {
  return MetricsDue(account.metrics);
}

void WriteDueCounts(Account& account, SteadyTime now, WallTime wall) {
  WriteCounts(account, now, wall, true);
}

int Close(Account& account, SteadyTime now, WallTime wall, bool watch) {
  account.printer->Closing(now, wall);
  if (std::string why; !EndMetrics(account.metrics, account.rows, why)) Complain(why);
  return ExitStatus(account.rows, watch);
}

}  // namespace station
