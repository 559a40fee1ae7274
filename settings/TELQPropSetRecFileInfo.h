#pragma once
// The save-location page of the settings sheet: shows the save folder and lets the user choose
// another one with the folder browser.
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
    // Writes the record with this page's folder and has the control object adopt it.
    void OnOK();
    void OnBnClickedBrowse();

    telq::CTELQcontrol* m_pControl = nullptr;
    telq::DevInfo m_DevInfo;
    std::string m_strSaveFolder; // UTF-8
    std::string m_strIniPath;    // the configuration file OK writes

private:
    telq::FolderChooser* m_pChooser;
    QLineEdit* m_editSaveFolder = nullptr;
    QPushButton* m_btnBrowse = nullptr;
};
