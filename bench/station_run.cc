#include "bench/station_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench/measure.h"

namespace {

// Fields 14 to 17 of /proc/PID/stat: utime, stime, cutime, cstime, in clock ticks. The
// command name (field 2) may hold blanks; the fields are counted after its ')'.
bool ReadTimes(pid_t pid, StationTimes& times) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(stat.substr(paren + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 15) return false;  // f[0] is field 3
  double tick = double(sysconf(_SC_CLK_TCK));
  times.own_cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  times.children_cpu = (std::stod(f[13]) + std::stod(f[14])) / tick;
  return true;
}

}  // namespace

StationTimes RunStationOnce(const std::string& station, const std::string& image, int k,
                            const std::string& out, const std::vector<std::string>& options) {
  StationTimes times;
  std::string ports = "0-" + std::to_string(k - 1);
  std::fflush(nullptr);
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) return times;
  std::vector<std::string> argv = {station};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {image, ports});
  if (pid == 0) ExecChild(argv, out, false);
  // Held as a zombie: its times, and its reaped children's, are still there to read.
  siginfo_t info{};
  waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  times.seconds = Now() - start;
  if (!ReadTimes(pid, times)) std::printf("!! could not read the station's times\n");
  int status = 0;
  waitpid(pid, &status, 0);
  times.status = DecodeStatus(status);
  return times;
}
