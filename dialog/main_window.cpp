/*
 * Draws the state that the controller passes to Render and forwards the operator's clicks, edits,
 * file choices and drops to CPellbrook_AllInOne_TqproxyDlg. Ending is deferred. Close, Escape and
 * OK only call the controller's OnClose, and the window truly ends once the controller calls
 * EndDialog, which sets m_bEnding. Initialise must run before exec. RunQtDialog builds the
 * QApplication, installs Qt message boxes while the window runs, and restores the previous ones
 * afterwards.
 */
#include "dialog/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "app/app_context.h"
#include "app/dialog_device_events.h"
#include "app/dialog_launch.h"
#include "base/message_box.h"
#include "dialog/input_box.h"
#include "dialog/qt_message_box.h"
#include "dialog/system_restart.h"

#ifdef DROVER_HAVE_ALSA
#include "app/wakeup_alsa.h"
#endif

namespace drover {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The verdict's text background: green for PASS, red for anything else.
QString VerdictStyle(bool green) {
  return green ? "QLabel { background-color: rgb(0, 255, 0); }" : "QLabel { background-color: rgb(255, 0, 0); }";
}

}  // namespace

CDialogWindow::CDialogWindow(AppContext& context, DialogPorts ports, QWidget* parent) : QDialog(parent) {
  setObjectName("CPellbrook_AllInOne_TqproxyDlg");
  setAcceptDrops(true);
  ports.view = this;
  ports.wake = [this] {
    // Any thread: the queue is drained on the window's thread.
    QMetaObject::invokeMethod(this, [this] { m_pDlg->PumpMessages(); }, Qt::QueuedConnection);
  };
  // The controller is built only after ports.view and ports.wake are filled, because ports is
  // moved into it. wake captures this, and m_pDlg is owned by the window.
  m_pDlg = std::make_unique<CPellbrook_AllInOne_TqproxyDlg>(context, std::move(ports));

  m_pFile = new QLineEdit(this);
  m_pFile->setObjectName("fileText");
  // Read-only: the path changes only through OnFileChosen, from the browse button or a drop, and
  // the next Render writes the controller's fileText back.
  m_pFile->setReadOnly(true);
  m_pFile->setPlaceholderText("built-in image of the device (drop a firmware file here)");
  m_pBrowse = new QToolButton(this);
  m_pBrowse->setText("...");
  m_pBrowse->setToolTip("Choose a firmware file; cancel goes back to the built-in image");
  m_pProgress = new QProgressBar(this);
  m_pProgress->setObjectName("progress");
  m_pProgress->setRange(0, 100);
  m_pStart = new QPushButton("Start", this);
  m_pStart->setObjectName("start");
  m_pVersion = new QLabel("Ver: ", this);
  m_pVersion->setObjectName("version");
  m_pStatus = new QLabel("Static", this);
  m_pStatus->setObjectName("status");
  // 2: the verdict in the dialog font, 24 pixels high and bold.
  m_pVerdict = new QLabel("N/A", this);
  m_pVerdict->setObjectName("verdict");
  m_pVerdict->setAlignment(Qt::AlignCenter);
  QFont big = m_pVerdict->font();
  big.setPixelSize(24);
  big.setBold(true);
  m_pVerdict->setFont(big);
  m_pVerdict->setMinimumHeight(48);
  m_pChipInfo = new QLabel("N/A", this);
  // Hidden until a Render sets chipInfoVisible.
  m_pChipInfo->hide();
  m_pSerial = new QLabel("Static", this);
  m_pSerial->setObjectName("serial");
  m_pTotal = new QLabel("Total", this);
  m_pRunCount = new QLineEdit("1", this);
  m_pRunCount->setObjectName("runCount");
  // Only digits from 0 to 0x7FFFFFFF are accepted. An empty field reaches the controller as 0
  // through toUInt.
  m_pRunCount->setValidator(new QIntValidator(0, 0x7FFFFFFF, m_pRunCount));
  m_pRunCount->setMaximumWidth(70);
  m_pLeft = new QLabel("Left:", this);
  m_pLeft->setObjectName("left");
  m_pDevices = new QComboBox(this);
  m_pDevices->setObjectName("devices");
  m_pDevices->setMinimumWidth(260);
  m_pIcLabel = new QLabel("N/A:", this);

  // 9: the status line sits right under the file row and the version text takes the place of
  // the hidden Get Version button; the rest follows the template's order.
  auto* grid = new QGridLayout(this);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(m_pFile, 1);
  fileRow->addWidget(m_pBrowse);
  grid->addLayout(fileRow, 0, 0, 1, 4);
  grid->addWidget(new QLabel("Status: ", this), 1, 0);
  grid->addWidget(m_pStatus, 1, 1, 1, 3);
  grid->addWidget(m_pIcLabel, 2, 0);
  grid->addWidget(m_pDevices, 2, 1, 1, 2);
  grid->addWidget(m_pStart, 2, 3);
  grid->addWidget(m_pVersion, 3, 0, 1, 3);
  grid->addWidget(m_pChipInfo, 3, 3);
  grid->addWidget(new QLabel("Current SN:", this), 4, 0);
  grid->addWidget(m_pSerial, 4, 1, 1, 3);
  auto* loopRow = new QHBoxLayout;
  loopRow->addWidget(m_pTotal);
  loopRow->addWidget(m_pRunCount);
  loopRow->addWidget(m_pLeft);
  loopRow->addStretch(1);
  grid->addLayout(loopRow, 5, 0, 1, 4);
  grid->addWidget(m_pVerdict, 6, 0, 1, 4);
  grid->addWidget(m_pProgress, 7, 0, 1, 4);
  // Column 1 takes the spare width, so the status text and the device list grow with the window.
  grid->setColumnStretch(1, 1);
  // The loop controls start hidden, and Render shows all three together when loopVisible is set.
  m_pTotal->hide();
  m_pRunCount->hide();
  m_pLeft->hide();
  resize(560, 260);

  connect(m_pStart, &QPushButton::clicked, this, [this] { m_pDlg->OnStart(); });
  // activated and textEdited fire only on the operator's own input, not on setCurrentIndex or
  // setText in Render, so a redraw never echoes back to the controller as a new choice.
  connect(m_pDevices, &QComboBox::activated, this, [this](int row) { m_pDlg->OnSelChange(row); });
  connect(m_pRunCount, &QLineEdit::textEdited, this,
          [this](const QString& text) { m_pDlg->OnRunCountEdited(text.toUInt()); });
  connect(m_pBrowse, &QToolButton::clicked, this, [this] {
    // A cancelled file dialog gives an empty path, and that is passed on as well.
    const QString path = QFileDialog::getOpenFileName(this, "Firmware file", QString(), "Firmware (*.rfw *.bin);;All files (*)");
    m_pDlg->OnFileChosen(path.toStdString());
  });
}

// OnDestroy runs while the widgets and the controller still exist, since m_pDlg is destroyed only
// after this body.
CDialogWindow::~CDialogWindow() { m_pDlg->OnDestroy(); }

void CDialogWindow::Initialise() { m_pDlg->OnInitDialog(); }

// Every call redraws all controls from the full DialogControls, so the window holds no state of
// its own apart from m_iHighestProgress.
void CDialogWindow::Render(const DialogControls& c) {
  setWindowTitle(Q(c.caption));
  m_pFile->setText(Q(c.fileText));
  m_pProgress->setValue(c.progress);
  // This value only rises here. Only ResetHighestProgress lowers it again, to 0.
  if (c.progress > m_iHighestProgress) m_iHighestProgress = c.progress;
  m_pStart->setEnabled(c.startEnabled);
  m_pVersion->setText(Q(c.versionText));
  m_pVersion->setEnabled(c.versionEnabled);
  m_pStatus->setText(Q(c.statusText));
  m_pStatus->setStyleSheet(c.statusRed ? "QLabel { color: rgb(255, 0, 0); }" : "QLabel { color: black; }");
  m_pVerdict->setText(Q(c.verdictText));
  m_pVerdict->setStyleSheet(VerdictStyle(c.verdictGreen));
  m_pChipInfo->setText(Q(c.chipInfoText));
  m_pChipInfo->setVisible(c.chipInfoVisible);
  m_pChipInfo->setEnabled(c.chipInfoEnabled);
  m_pSerial->setText(Q(c.serialText));
  m_pTotal->setVisible(c.loopVisible);
  m_pRunCount->setVisible(c.loopVisible);
  m_pLeft->setVisible(c.loopVisible);
  // The count is left alone while the field has focus, so a redraw does not overwrite what the
  // operator is typing.
  if (!m_pRunCount->hasFocus()) m_pRunCount->setText(QString::number(c.runCount));
  m_pLeft->setText(Q(c.leftText));
  QStringList rows;
  for (const std::string& r : c.deviceRows) rows << Q(r);
  QStringList shown;
  for (int i = 0; i < m_pDevices->count(); ++i) shown << m_pDevices->itemText(i);
  // The list is refilled only when the texts differ. If it holds the same two rows, no clear
  // happens, so redraws do not disturb it.
  if (rows != shown) {
    m_pDevices->clear();
    m_pDevices->addItems(rows);
  }
  // Set after any refill, because clear drops the selection.
  m_pDevices->setCurrentIndex(c.selectedRow);
  m_pIcLabel->setText(Q(c.icLabelText));
}

// m_bEnding lets the close, reject or accept that done triggers go through to QDialog, which ends
// exec in RunQtDialog.
void CDialogWindow::EndDialog(int code) {
  m_bEnding = true;
  QDialog::done(code == IDOK ? QDialog::Accepted : QDialog::Rejected);
}

void CDialogWindow::closeEvent(QCloseEvent* event) {
  if (m_bEnding) {
    event->accept();
    return;
  }
  // The window ends once the worker has (UM_WORKER_EXIT).
  event->ignore();
  // The event was ignored, so the window stays open until the controller answers with EndDialog.
  m_pDlg->OnClose();
}

// Escape in a QDialog comes here. Before EndDialog it only asks the controller to close.
void CDialogWindow::reject() {
  if (m_bEnding) {
    QDialog::reject();
    return;
  }
  m_pDlg->OnClose();
}

// OK ends the window the same way as Cancel: through the close handling.
void CDialogWindow::accept() {
  if (m_bEnding) {
    QDialog::accept();
    return;
  }
  m_pDlg->OnClose();
}

// Only drags that carry URLs are accepted, so other drops never reach dropEvent.
void CDialogWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CDialogWindow::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  // Only the first URL is used. A non-local one is ignored and the drop is not accepted.
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  m_pDlg->OnFileChosen(urls.first().toLocalFile().toStdString());
  event->acceptProposedAction();
}

namespace {

// Qt ends the process on a fatal message (no display to connect to, no platform plugin):
// the reason goes to standard error and the exit code is 1, not an abort.
void FatalToExit(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s%s\n", type == QtFatalMsg ? "drover: cannot open the window: " : "drover: ",
               message.toLocal8Bit().constData());
  // _Exit ends the process without running destructors or atexit handlers. Messages that are not
  // fatal are only printed.
  if (type == QtFatalMsg) std::_Exit(1);
}

}  // namespace

bool RunQtDialog(AppContext& context) {
  if (!DisplayAvailable()) {
    std::fputs(NoDisplayText().c_str(), stderr);
    return false;
  }
  // The handler is in place only while QApplication is built, where a missing display or platform
  // plugin shows up. After that, Qt's default handling returns.
  qInstallMessageHandler(FatalToExit);
  // Static, because QApplication keeps references to argc and argv for its whole lifetime.
  static int argc = 1;
  static char name[] = "drover-dialog";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  qInstallMessageHandler(nullptr);

  const std::shared_ptr<IMessageBox> previous = GetMessageBoxPtr();
  SetMessageBox(std::make_shared<CQtMessageBox>(&app));
  {
    DialogPorts ports;
    ports.inputBox = std::make_shared<CInputBox>();
    ports.restart = std::make_shared<CLogindRestart>();
    ports.deviceEvents = std::make_shared<CBackendDeviceEvents>();
#ifdef DROVER_HAVE_ALSA
    // Only in builds with ALSA. Otherwise createWakeUp stays unset.
    ports.createWakeUp = [] { return CreateAlsaWakeUp(); };
#endif
    CDialogWindow window(context, std::move(ports));
    window.Initialise();
    // Blocks until EndDialog calls done.
    window.exec();
  }
  SetMessageBox(previous);
  return true;
}

}  // namespace drover
