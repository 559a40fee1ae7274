#pragma once
// The recorder's main window.
#include "recorder/RecorderCore.h"

#include <QDialog>
#include <QLineEdit>

class CQVRTELQRecorderDlg : public QDialog {
    Q_OBJECT
public:
    explicit CQVRTELQRecorderDlg(telq::RecorderEnv env);
    ~CQVRTELQRecorderDlg() override;

    // Runs the initialisation; false when the window closed itself as cancelled.
    bool OnInitDialog();

    telq::RecorderCore& core() { return core_; }
    QString statusText() const { return m_editStatus->text(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    telq::RecorderCore core_;
    QLineEdit* m_editStatus;
};
