#pragma once
// The save-location page of the settings sheet: shows the save folder and lets the user choose
// another one with the folder browser, or takes a share path typed into its field.
#include "control/DevInfo.h"
#include "settings/TELQDirectoryDialog.h"

#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <string>

namespace telq {
class CTELQcontrol;
}

class CTELQPropSetRecFileInfo : public QWidget {
    Q_OBJECT
public:
    enum ControlId { IDC_SAVEFOLDER = 1009, IDC_BROWSE = 1024 };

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

    telq::FolderChooser* m_pChooser;
    QLineEdit* m_editSaveFolder = nullptr;
    QPushButton* m_btnBrowse = nullptr;
};
