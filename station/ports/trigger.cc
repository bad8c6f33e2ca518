/*
 * Names each port's node, finds the receive trigger of the UART behind it in sysfs by device
 * number, and prints a line for each trigger that slows uploads and that this user cannot lower.
 * The caller passes in the exchange count, which ImageExchanges takes from the image file and
 * which scales the cost of one exchange to a whole image.
 */
#include "station/ports/trigger.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "hex/hex_core.h"
#include "station/args/args.h"
#include "station/args/message.h"

namespace station {

std::optional<std::string> TriggerWarning(const std::string& node, const RxTrigger& trigger,
                                          long exchanges) {
  if (trigger.bytes <= 1 || trigger.writable) return std::nullopt;
  // The class link names the attribute the way an operator finds it.
  std::string fix_path = trigger.device.empty()
                             ? trigger.attribute
                             : "/sys/class/tty/" + trigger.device + "/rx_trig_bytes";
  // At 9600 8N1, 10000 exchanges cost about 41.7 s, which the line rounds up to 42.
  double image_s = kTriggerCostMs * static_cast<double>(exchanges) / 1000;
  char line[768];
  std::snprintf(line, sizeof line,
                "%s (%s): receive trigger %d bytes, which this user cannot "
                "lower: about %.1f ms more per exchange, %.0f s more per image (%ld "
                "exchanges); fix: ATTR{rx_trig_bytes}=\"1\" in the port's udev rule, or as "
                "root: echo 1 > %s\n",
                node.c_str(), trigger.device.c_str(), trigger.bytes, kTriggerCostMs,
                std::ceil(image_s), exchanges, fix_path.c_str());
  return Message(line);
}

long ImageExchanges(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  long count = 0;
  for (auto it = std::istreambuf_iterator<char>(file); it != std::istreambuf_iterator<char>();
       ++it) {
    char c = *it;
    count += validbyte(c);
  }
  // The record :00000001FF alone gives 11 characters and so 12 exchanges; a file that cannot be
  // opened gives 1.
  return count + 1;
}

void WarnAboutNodes(const std::vector<std::string>& nodes, long exchanges, std::FILE* out,
                    const std::string& sysfs) {
  for (const std::string& node : nodes) {
    struct stat st;
    // stat follows links, so a symlink to a port passes, and st_rdev identifies a UART only on a
    // character device.
    if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    std::optional<RxTrigger> trigger = FindRxTrigger(st.st_rdev, sysfs);
    if (!trigger) continue;
    if (std::optional<std::string> line = TriggerWarning(node, *trigger, exchanges))
      std::fputs(line->c_str(), out);
  }
}

void WarnAboutTriggers(const std::vector<int>& ports, long exchanges, std::FILE* out) {
  std::vector<std::string> nodes;
  for (int port : ports) nodes.push_back(NodeFor(port));
  WarnAboutNodes(nodes, exchanges, out, "/sys");
}

}  // namespace station
