// A port's adapter, found from the device number through /sys/dev/char.
#include "station/ports/adapter.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>

namespace station {

namespace {

// A sysfs attribute's one line, without its line feed; nothing when it is missing or empty.
std::optional<std::string> Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string text = real;
  std::free(real);
  return text;
}

// udev's property of the device, from its database entry ("E:ID_PATH=...").
std::optional<std::string> UdevProperty(const std::string& root, dev_t device,
                                        const std::string& name) {
  std::ifstream in(root + "/run/udev/data/c" + std::to_string(major(device)) + ":" +
                   std::to_string(minor(device)));
  std::string line, lead = "E:" + name + "=";
  while (std::getline(in, line))
    if (line.starts_with(lead) && line.size() > lead.size()) return line.substr(lead.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> AdapterOf(dev_t device, const std::string& root) {
  std::optional<std::string> devices = RealPath(root + "/sys/devices");
  std::optional<std::string> at = RealPath(root + "/sys/dev/char/" + std::to_string(major(device)) +
                                           ":" + std::to_string(minor(device)));
  if (!devices || !at || !at->starts_with(*devices + "/")) return std::nullopt;
  // Up from the tty to the first folder that is a USB device (an interface has no idVendor).
  for (std::string folder = *at; folder.size() > devices->size();
       folder = folder.substr(0, folder.rfind('/'))) {
    std::optional<std::string> vendor = Attribute(folder + "/idVendor");
    if (!vendor) continue;
    if (std::optional<std::string> serial = Attribute(folder + "/serial"))
      return "usb:" + *vendor + ":" + Attribute(folder + "/idProduct").value_or("") + ":" + *serial;
    if (std::optional<std::string> path = UdevProperty(root, device, "ID_PATH"))
      return "path:" + *path;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> AdapterIdentity(const std::string& node) {
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return AdapterOf(st.st_rdev);
}

}  // namespace station
