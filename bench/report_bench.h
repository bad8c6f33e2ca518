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

// The upload times' percentiles from the report's fixed-memory histogram against the exact
// ones, on the same generated records.
struct SketchFigures {
  long records = 0;
  int sockets = 0;
  double worst_p50 = 0, worst_p95 = 0;  // the largest relative error over the sockets
  size_t most_buckets = 0;              // of one socket's histogram
  struct {
    double exact50 = 0, sketch50 = 0, exact95 = 0, sketch95 = 0;
  } example;  // line-a's port 5, whose failures spread its times
};
SketchFigures CompareSketch(long records);

// skarn-report reading a FIFO that a child fills with `blocks` copies of `block_records`
// generated records: its wall time and its own peak memory (VmHWM).
ReportRun MeasurePipe(const std::string& report, const std::string& fifo, long block_records,
                      long blocks);

struct SocketTestFigures {
  int shifts = 0;
  int false_alarms = 0;       // shifts of 16 ports at 2 % in which some port was named
  int detections = 0;         // runs in which a 20 % port was named
  double median_uploads = 0;  // uploads on the faulty port until it was named
  int most_uploads = 0;
};
SocketTestFigures SimulateSocketTest(int shifts);
