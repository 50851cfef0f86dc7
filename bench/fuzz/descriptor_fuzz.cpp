// libFuzzer target of the USB descriptor walks and the identity-text rules of the transport:
// FindExtensionUnit and ConfigHasOurExtensionUnit over a configuration descriptor; the
// interface number, root-hub rules, location-path comparison and port paths over instance IDs
// and location paths; the kernel's hot-plug message reader. Whatever the bytes:
// - a walk never looks beyond min(wTotalLength, bytes given): the same walk over a copy cut
//   to exactly that many bytes answers the same (and the sanitizer watches the copy's end);
//   an extension unit found in the first interface is one the bind rule finds anywhere;
// - a root-hub class above 1 is a root hub; a location path contains itself and never the
//   empty path, whatever the letter case, and still does with levels added around it;
// - every port path derived from a location path, an instance ID or a hot-plug message is
//   one IsPortPath accepts.
//
// Input: bytes 0..1 (little-endian) are the length of the configuration descriptor that
// follows; the rest is text split at line feeds into an instance ID, a location path, a second
// location path, and the remainder as a hot-plug message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "transport/enumeration.h"
#include "transport/libusb_backend.h"
#include "transport/port_lock.h"

namespace {

using namespace drover;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void CheckPortPath(const std::string& path) {
  if (!path.empty()) Check(IsPortPath(path));
}

void Descriptors(std::span<const std::uint8_t> config) {
  const int unit = FindExtensionUnit(config);
  const bool bound = ConfigHasOurExtensionUnit(config);
  Check(unit >= -1 && unit <= 255);
  if (unit >= 0) Check(bound);
  std::size_t limit = config.size();
  if (limit >= 4 && config[1] == 2) limit = std::min<std::size_t>(limit, config[2] | config[3] << 8);
  const std::vector<std::uint8_t> cut(config.begin(), config.begin() + static_cast<std::ptrdiff_t>(limit));
  Check(FindExtensionUnit(cut) == unit);
  Check(ConfigHasOurExtensionUnit(cut) == bound);
}

void Texts(const std::string& id, const std::string& a, const std::string& b) {
  const std::uint8_t iface = InterfaceNumberFromId(id);
  if (AsciiUpper(id).find("MI_") == std::string::npos) Check(iface == 0);
  const std::uint32_t hubClass = RootHubClass(id);
  Check(hubClass >= 1 && hubClass <= 3);
  if (hubClass > 1) Check(IsRootHub(id));
  CheckPortPath(PortPathFromInstance(id));

  Check(LocationPathContains(a, a) == !a.empty());
  Check(!LocationPathContains(a, ""));
  const bool contains = LocationPathContains(a, b);
  Check(LocationPathContains(Lower(a), AsciiUpper(b)) == contains);
  if (contains) {
    Check(LocationPathContains(a + "#USB(1)", b));
    Check(LocationPathContains("USBROOT(1)#" + a, b));
  }
  const std::string port = PortPathFromLocation(a);
  CheckPortPath(port);
  if (!port.empty()) Check(AsciiUpper(a).rfind("USBROOT(", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t declared = static_cast<std::size_t>(data[0] | data[1] << 8);
  const std::size_t configLength = std::min(declared, size - 2);
  // Exactly the descriptor's bytes, so that the sanitizer sees a read past them.
  const std::vector<std::uint8_t> config(data + 2, data + 2 + configLength);
  Descriptors(config);

  const std::span<const std::uint8_t> rest(data + 2 + configLength, size - 2 - configLength);
  std::string fields[3];
  std::size_t at = 0;
  for (std::string& f : fields) {
    while (at < rest.size() && rest[at] != '\n') f += static_cast<char>(rest[at++]);
    if (at < rest.size()) ++at;
  }
  Texts(fields[0], fields[1], fields[2]);

  const std::vector<std::uint8_t> message(rest.begin() + static_cast<std::ptrdiff_t>(at), rest.end());
  if (const auto event = ParseUsbUevent(message)) {
    Check(event->first.rfind("USB\\VID_", 0) == 0);
    const std::string port = PortPathFromInstance(event->first);
    Check(!port.empty());
    CheckPortPath(port);
  }
  return 0;
}
