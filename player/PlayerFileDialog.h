#pragma once
// The player's open-file dialog behind a small interface, so that tests can choose a file (or
// keep the dialog open while the device goes away).
#include <QString>
#include <optional>

class QWidget;
class QFileDialog;

namespace telq {

class PlayerFileDialog {
public:
    virtual ~PlayerFileDialog() = default;
    // Shows the dialog modally with `filter`, starting in `folder`; the chosen path, or nullopt
    // when the user cancelled (or cancel() was called meanwhile).
    virtual std::optional<QString> choose(QWidget* parent, const QString& folder,
                                          const QString& filter) = 0;
    // Cancels the dialog while it is shown; nothing when none is.
    virtual void cancel() = 0;
};

// The desktop's file dialog.
class QtPlayerFileDialog : public PlayerFileDialog {
public:
    std::optional<QString> choose(QWidget* parent, const QString& folder,
                                  const QString& filter) override;
    void cancel() override;

private:
    QFileDialog* shown_ = nullptr;
};

// The dialog the player uses; the desktop's unless a test has set another. nullptr restores it.
PlayerFileDialog& playerFileDialog();
void setPlayerFileDialog(PlayerFileDialog* dialog);

} // namespace telq
