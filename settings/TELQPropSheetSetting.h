#pragma once
// The settings sheet "設定画面": the device page and the save-location page as tabs, OK and
// Cancel. Enter and Escape do nothing and the title bar offers no close, so the sheet closes only
// through its buttons.
#include "settings/TELQPropSetDevInfo.h"
#include "settings/TELQPropSetRecFileInfo.h"

#include <QDialog>
#include <QPushButton>
#include <QTabWidget>

class CTELQPropSheetSetting : public QDialog {
    Q_OBJECT
public:
    enum ButtonId { IDOK = 1, IDCANCEL = 2, IDHELP = 9, ID_APPLY_NOW = 12321 };

    // `chooser` answers the save-location page's folder browser (the file dialog when null).
    explicit CTELQPropSheetSetting(QWidget* parent, telq::FolderChooser* chooser = nullptr);
    ~CTELQPropSheetSetting() override;

    // Runs once, when the sheet is first shown; the pages' m_pControl and m_DevInfo must be set.
    bool OnInitDialog();

    QPushButton* button(int id) const;
    QTabWidget* tabs() const { return m_tabs; }
    // Whether the save-location page has been shown (only then does it take part in OK).
    bool recFileInfoShown() const { return m_bRecFileInfoShown; }

    // Members in the order the sheet declares them.
    CTELQPropSetRecFileInfo m_pageRecFileInfo;
    CTELQPropSetDevInfo m_pageDevInfo;

    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnOK();
    void OnCancel();
    void onTabChanged(int index);
    // Back to the device page with the focus on the control whose check failed.
    void showFailedDevicePage();

    QTabWidget* m_tabs = nullptr;
    QPushButton* m_btnOK = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnApply = nullptr;
    QPushButton* m_btnHelp = nullptr;
    bool m_bInitialised = false;
    bool m_bRecFileInfoShown = false;
    bool m_bChangingTab = false;
    int m_nShownTab = 0;
};
