/*
 * Shows a one-line modal prompt with OK and Cancel and returns what was typed. The dialog lives on
 * the stack for one call, and the edit, buttons and layout are parented to it, so they go with it.
 */
#include "dialog/input_box.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "base/message_box.h"

namespace drover {

int CInputBox::DoModal(std::string& entered) {
  // Cleared first, so a cancelled prompt leaves the caller an empty text.
  entered.clear();
  QDialog box;
  box.setObjectName("CInputBox");
  box.setWindowTitle(QString::fromUtf8(kInputBoxCaption));
  auto* edit = new QLineEdit(&box);  // characters shown as typed, as the prompt always did
  edit->setObjectName("password");
  edit->setMinimumWidth(260);
  auto* ok = new QPushButton("OK", &box);
  ok->setDefault(true);
  auto* cancel = new QPushButton("Cancel", &box);
  auto* row = new QHBoxLayout(&box);
  row->addWidget(edit);
  row->addWidget(ok);
  row->addWidget(cancel);
  QObject::connect(ok, &QPushButton::clicked, &box, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &box, &QDialog::reject);
  // Escape or the window's close button also ends exec without Accepted, so they count as Cancel.
  if (box.exec() != QDialog::Accepted) return IDCANCEL;
  entered = edit->text().toStdString();
  return IDOK;
}

}  // namespace drover
