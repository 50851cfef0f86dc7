// CInputBox as the operator meets it: typed text comes back on OK, nothing on Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "base/message_box.h"
#include "dialog/input_box.h"

namespace drover {
namespace {

// Acts on the prompt once it is the active modal window.
void WhenShown(const std::function<void(QWidget&)>& act) {
  QTimer::singleShot(0, [act] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box) {
      WhenShown(act);
      return;
    }
    act(*box);
  });
}

QPushButton* Button(QWidget& box, const QString& text) {
  for (QPushButton* b : box.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST(InputBox, OkGivesTheTextAsTypedAndCancelGivesNothing) {
  struct Case {
    const char* typed;
    const char* button;
    int answer;
    const char* entered;
  } cases[] = {{"Secret", "OK", IDOK, "Secret"}, {"", "OK", IDOK, ""}, {"Secret", "Cancel", IDCANCEL, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed) + " " + c.button);
    WhenShown([&c](QWidget& box) {
      EXPECT_EQ(box.windowTitle(), QString::fromUtf8(kInputBoxCaption));
      auto* edit = box.findChild<QLineEdit*>("password");
      QPushButton* button = Button(box, c.button);
      if (!edit || !button) {
        ADD_FAILURE() << "the prompt lacks its entry or its button";
        box.close();  // the test goes on instead of waiting on the prompt
        return;
      }
      EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
      QTest::keyClicks(edit, c.typed);
      QTest::mouseClick(button, Qt::LeftButton);
    });
    CInputBox prompt;
    std::string entered = "left over";
    EXPECT_EQ(prompt.DoModal(entered), c.answer);
    EXPECT_EQ(entered, c.entered);
  }
}

}  // namespace
}  // namespace drover
