// Which adapter stands behind a port's node, for a socket whose board carries its own USB
// adapter: the same board plugged in again shows the same identity.
//
//   AdapterOf        the identity of the adapter of a character device, from sysfs and
//                    udev's database under root: a USB adapter's vendor, product and serial
//                    number ("usb:0403:6001:FT4ABC12"), or for a USB adapter without a
//                    serial number the udev ID_PATH of its USB port ("path:pci-0000:00:14.0-
//                    usb-0:3:1.0"). Nothing for a device that is not on USB (a pseudo-
//                    terminal, a multiport card's port): its ports cannot be told apart.
//   AdapterIdentity  the same for the device a node resolves to, on this machine.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace station {

std::optional<std::string> AdapterOf(dev_t device, const std::string& root = "");
std::optional<std::string> AdapterIdentity(const std::string& node);

}  // namespace station
