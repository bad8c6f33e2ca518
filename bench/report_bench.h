// skarn-report on a generated day of a large line's records, against jq over the same file
// (what a user would try first) and wc -l (reading the file and nothing more); and the
// socket test's false alarms and detections on seeded streams of uploads.
#pragma once

#include <string>
#include <vector>

// Writes records lines of the station's form to path (about 330 bytes each).
void WriteRecords(const std::string& path, long records);

struct ReportRun {
  double seconds = 0;    // median wall time
  long maxrss_kib = -1;  // getrusage of the child: ru_maxrss
  long peak_kib = -1;    // the exec'd program's own high-water mark (VmHWM at its exit)
  int status = -1;
};
// Runs argv (output to /dev/null) `runs` times; the memory of the last run.
ReportRun MeasureRun(const std::vector<std::string>& argv, int runs);

struct SocketTestFigures {
  int shifts = 0;
  int false_alarms = 0;       // shifts of 16 ports at 2 % in which some port was named
  int detections = 0;         // runs in which a 20 % port was named
  double median_uploads = 0;  // uploads on the faulty port until it was named
  int most_uploads = 0;
};
SocketTestFigures SimulateSocketTest(int shifts);
