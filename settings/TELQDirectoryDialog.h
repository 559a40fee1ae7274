#pragma once
// The folder browser: one browse of folders only, with a title and the current folder
// preselected. The chooser itself sits behind a small interface so that tests can answer it.
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

namespace telq {

class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // A modal chooser that admits folders only. `preselect` is empty or an existing folder.
    // Returns the chosen folder's full path, or nullopt when the user cancelled.
    virtual std::optional<QString> chooseFolder(QWidget* owner, const QString& title,
                                                const QString& preselect) = 0;
};

// The toolkit's file dialog in folder mode.
class QtFolderChooser : public FolderChooser {
public:
    std::optional<QString> chooseFolder(QWidget* owner, const QString& title,
                                        const QString& preselect) override;
    static QtFolderChooser& instance();
};

class CTELQDirectoryDialog {
public:
    enum Result { IDOK = 1, IDCANCEL = 2 };

    CTELQDirectoryDialog(QString title, QWidget* owner, FolderChooser& chooser);

    // 1 when a folder was chosen (GetPath() has it), 2 when the browse was cancelled. One object
    // serves one browse: the selection is dropped afterwards.
    int DoModal();
    // An empty path clears the selection and gives true; otherwise the folder is preselected
    // when it exists (true), and nothing is preselected when it does not (false).
    bool SetSelection(const std::string& path);
    void SetTitle(const QString& text) { m_strTitle = text; }
    std::string GetPath() const { return m_strPath; }

    QString m_strTitle;
    QWidget* m_pOwner;
    std::optional<std::string> m_strSelect; // folder selected when the browser opens
    std::string m_strPath;                  // UTF-8, the chosen folder's full path
    std::string m_strDisplayName;           // the chosen folder's own name

private:
    FolderChooser& chooser_;
};

} // namespace telq
