#include "recorder/QVRTELQRecorderDlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>

CQVRTELQRecorderDlg::CQVRTELQRecorderDlg(telq::RecorderEnv env)
    : core_(std::move(env), this), m_editStatus(new QLineEdit(this)) {
    setWindowTitle(QStringLiteral("MORVA_B001  Ver：01-02"));
    m_editStatus->setEnabled(false);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_editStatus);
}

CQVRTELQRecorderDlg::~CQVRTELQRecorderDlg() = default;

bool CQVRTELQRecorderDlg::OnInitDialog() {
    if (!core_.initialise())
        return false;
    m_editStatus->setText(QStringLiteral("初期化処理完了"));
    return true;
}

void CQVRTELQRecorderDlg::keyPressEvent(QKeyEvent* event) {
    // Enter and Escape must neither press a button nor close the window.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
        event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CQVRTELQRecorderDlg::closeEvent(QCloseEvent* event) {
    if (auto* control = core_.control()) {
        control->WriteLog("アプリ終了", 0);
        core_.deleteControl();
    }
    QDialog::closeEvent(event);
}
