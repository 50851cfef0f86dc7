/*
 * Asks logind's Manager over the system bus to reboot without interactive authentication, and
 * answers false, with a line on stderr, when logind cannot be reached or the call comes back as an
 * error.
 */
#include "dialog/system_restart.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <cstdio>

namespace drover {

bool CLogindRestart::Restart() {
  QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         QDBusConnection::systemBus());
  if (!manager.isValid()) {
    std::fprintf(stderr, "drover: no restart: logind is not reachable\n");
    return false;
  }
  // false: no interactive authentication; a refusal leaves the system running.
  const QDBusMessage reply = manager.call("Reboot", false);
  // Any error reply counts as a refusal; any other reply type counts as the reboot accepted.
  if (reply.type() == QDBusMessage::ErrorMessage) {
    std::fprintf(stderr, "drover: restart refused: %s\n", reply.errorMessage().toStdString().c_str());
    return false;
  }
  return true;
}

}  // namespace drover
