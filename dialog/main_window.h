#pragma once
// The operator's window (Qt 6 Widgets): draws the controls the controller describes and
// forwards the operator's clicks. It holds no state of its own beyond the widgets.
#include <QDialog>
#include <memory>

#include "app/dialog_main.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace drover {

struct AppContext;

class CDialogWindow final : public QDialog, public IDialogView {
 public:
  // ports.view and ports.wake are filled by the window itself.
  CDialogWindow(AppContext& context, DialogPorts ports, QWidget* parent = nullptr);
  ~CDialogWindow() override;

  // Initialisation (the device survey runs here), then the window may be shown.
  void Initialise();
  CPellbrook_AllInOne_TqproxyDlg& Controller() { return *m_pDlg; }

  // IDialogView
  void Render(const DialogControls& controls) override;
  void EndDialog(int code) override;

  // The widgets, for the view's tests.
  QPushButton* StartButton() const { return m_pStart; }
  QLabel* VerdictLabel() const { return m_pVerdict; }
  QLabel* StatusLabel() const { return m_pStatus; }
  QLabel* VersionLabel() const { return m_pVersion; }
  QComboBox* DeviceList() const { return m_pDevices; }
  QProgressBar* Progress() const { return m_pProgress; }
  QLineEdit* FileText() const { return m_pFile; }
  QLabel* LeftLabel() const { return m_pLeft; }
  // The highest progress drawn since the last reset (shows that progress was visible).
  int HighestProgress() const { return m_iHighestProgress; }
  void ResetHighestProgress() { m_iHighestProgress = 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  void accept() override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::unique_ptr<CPellbrook_AllInOne_TqproxyDlg> m_pDlg;
  bool m_bEnding = false;
  int m_iHighestProgress = 0;

  QLineEdit* m_pFile = nullptr;         // 1000
  QToolButton* m_pBrowse = nullptr;
  QProgressBar* m_pProgress = nullptr;  // 1031
  QPushButton* m_pStart = nullptr;      // 1003
  QLabel* m_pVersion = nullptr;         // 1030
  QLabel* m_pStatus = nullptr;          // 1033
  QLabel* m_pVerdict = nullptr;         // 1016
  QLabel* m_pChipInfo = nullptr;        // 1069
  QLabel* m_pSerial = nullptr;          // 1028
  QLabel* m_pTotal = nullptr;           // 1071
  QLineEdit* m_pRunCount = nullptr;     // 1009
  QLabel* m_pLeft = nullptr;            // 1011
  QComboBox* m_pDevices = nullptr;      // 1050
  QLabel* m_pIcLabel = nullptr;         // 1143
};

// Runs dialog mode: the application object, message boxes in Qt form, the window modally.
// Says so on standard error and answers false when no window can be shown.
bool RunQtDialog(AppContext& context);

}  // namespace drover
