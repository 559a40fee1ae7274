#pragma once
// The save-location page of the settings sheet: shows the save folder and lets the user choose
// another one with the folder browser, or takes a share path typed into its field. Below it, the
// retention rule and what the rule would delete now (a dry run, made aside from this thread).
#include "control/DevInfo.h"
#include "recorder/RetentionRunner.h"
#include "settings/TELQDirectoryDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QWidget>
#include <string>

namespace telq {
class CTELQcontrol;
}

class CTELQPropSetRecFileInfo : public QWidget {
    Q_OBJECT
public:
    enum ControlId {
        IDC_SAVEFOLDER = 1009,
        IDC_BROWSE = 1024,
        IDC_KEEPDAYS = 1040,
        IDC_KEEPGB = 1041,
        IDC_OWNONLY = 1042,
        IDC_DRYRUN = 1043,      // the list of what the rule would delete now
        IDC_DRYRUNSTATE = 1044, // what the dry run found, or why there is none
    };

    explicit CTELQPropSetRecFileInfo(telq::FolderChooser* chooser = nullptr,
                                     QWidget* parent = nullptr);

    QWidget* control(int id) const;

    bool OnInitDialog();
    bool DoDataExchange(bool bSaveAndValidate);
    // Writes the record with this page's folder and has the control object adopt it. A typed
    // folder the settings cannot hold is refused; a share is checked by connecting, and kept
    // even when it cannot be reached (a server may be down for a while).
    void OnOK();
    void OnBnClickedBrowse();
    // Makes the dry run again for the folder and rule the page shows now.
    void RefreshDryRun();
    bool dryRunRunning() const { return m_dryRun.running() || m_bDryRunAgain; }

    telq::CTELQcontrol* m_pControl = nullptr;
    telq::DevInfo m_DevInfo;
    std::string m_strSaveFolder; // UTF-8
    std::string m_strIniPath;    // the configuration file OK writes

private:
    // Why `folder` cannot be stored; empty when it can.
    std::string folderProblem(const std::string& folder) const;
    // Whether `folder` is the work folder, the outbox or a folder inside them.
    bool isWorkFolder(const std::string& folder) const;
    // When the folder moves from a share to `folder`, says how many recordings still wait in
    // the outbox and where they will go.
    void tellWhatStillWaits(const std::string& folder) const;
    // Connects to the share `folder` names (a local folder is left alone) and says when it fails.
    void checkShare(const std::string& folder);

    telq::archive::RetentionRule ruleShown() const;
    void ShowDryRun(const telq::archive::RetentionOutcome& outcome);
    void ShowKeepGBMeaning();

    telq::FolderChooser* m_pChooser;
    QLineEdit* m_editSaveFolder = nullptr;
    QPushButton* m_btnBrowse = nullptr;
    QSpinBox* m_spinKeepDays = nullptr;
    QSpinBox* m_spinKeepGB = nullptr;
    QCheckBox* m_checkOwnOnly = nullptr;
    QListWidget* m_listDryRun = nullptr;
    QLabel* m_labelDryRun = nullptr;
    QLabel* m_labelKeepGB = nullptr;
    bool m_bDryRunAgain = false;    // the rule changed while a dry run went on
    telq::RetentionRunner m_dryRun; // last: it stops before the controls it fills go
};
