#pragma once
// Message boxes in Qt form for dialog mode. A box asked for from another thread (the engine
// on the worker) is shown on the user-interface thread, and the asking thread waits for it.
#include <QObject>

#include "base/message_box.h"

namespace drover {

class CQtMessageBox final : public IMessageBox {
 public:
  // Boxes are shown with `owner`'s thread (the user-interface thread).
  explicit CQtMessageBox(QObject* owner) : m_owner(owner) {}
  int Show(const std::string& text, const std::string& caption, unsigned type) override;

 private:
  QObject* m_owner;
};

}  // namespace drover
