/*
 * Shows message boxes in Qt form from Windows-style type flags. ShowNow maps the icon and button
 * bits to a QMessageBox and maps the clicked button back to an ID code. Show calls it directly
 * when there is no owner or it is already on the owner's thread. Otherwise it blocks the calling
 * thread until the owner's thread has shown the box.
 */
#include "dialog/qt_message_box.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

namespace drover {

namespace {

int ShowNow(const std::string& text, const std::string& caption, unsigned type) {
  QMessageBox box;
  box.setText(QString::fromStdString(text));
  box.setWindowTitle(QString::fromStdString(caption));
  // Only the icon bits are looked at. A value that matches no case gets no icon.
  switch (type & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  const bool second = (type & MB_DEFBUTTON2) != 0;
  switch (type & MB_BUTTON_MASK) {
    case MB_YESNO: {
      QPushButton* yes = box.addButton(QMessageBox::Yes);
      QPushButton* no = box.addButton(QMessageBox::No);
      box.setDefaultButton(second ? no : yes);
      box.exec();
      // Anything but Yes, including no clicked button at all, answers IDNO.
      return box.clickedButton() == static_cast<QAbstractButton*>(yes) ? IDYES : IDNO;
    }
    case MB_OKCANCEL: {
      QPushButton* ok = box.addButton(QMessageBox::Ok);
      QPushButton* cancel = box.addButton(QMessageBox::Cancel);
      box.setDefaultButton(second ? cancel : ok);
      box.exec();
      return box.clickedButton() == static_cast<QAbstractButton*>(ok) ? IDOK : IDCANCEL;
    }
    // Any other button style is shown as a single OK and always answers IDOK.
    default:
      box.addButton(QMessageBox::Ok);
      box.exec();
      return IDOK;
  }
}

}  // namespace

int CQtMessageBox::Show(const std::string& text, const std::string& caption, unsigned type) {
  if (!m_owner || QThread::currentThread() == m_owner->thread()) return ShowNow(text, caption, type);
  // answer starts as the type's default button and stays so unless the queued call runs. Capturing
  // by reference holds, because BlockingQueuedConnection waits for the call to finish. Calling it
  // from the owner's thread would deadlock, which is why the check above comes first.
  int answer = DefaultButton(type);
  QMetaObject::invokeMethod(m_owner, [&] { answer = ShowNow(text, caption, type); }, Qt::BlockingQueuedConnection);
  return answer;
}

}  // namespace drover
