#pragma once
// The calls window (通話一覧): the calls of the save folder and the outbox, newest first, to find
// by memo, date and extension; the selected call's picture, played on the desktop's speakers or
// handed to the player window for the telephone; its memo and protection. The index is read and
// rescanned, and calls renamed and protected, on a thread of the window's own: a share that is
// slow never holds up the recording cycle, which runs on the window's thread.
#include "archive/CallEdit.h"
#include "archive/CallIndex.h"
#include "archive/CallPlayer.h"
#include "calls/BackgroundQueue.h"
#include "calls/CallPictureView.h"
#include "calls/CallsModel.h"
#include "core/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace telq::calls {

struct CallsWindowEnv {
    std::string saveLocation; // a folder or a share
    std::string outbox;       // where calls wait for the share; empty for none
    std::string iniPath;      // the share's credentials are beside it
    std::string indexPath;    // the index database
    MessageBoxService* messageBox = nullptr;
    // The recording that runs now; looked at every second, on the window's thread.
    std::function<std::optional<RunningCall>()> runningCall;
    // Whether the player window can be opened now (not while recording), and opening it with a
    // file, to hear the call on the telephone.
    std::function<bool()> canUsePlayer;
    std::function<void(const std::string& wavPath)> playOnTelephone;
};

class CallsWindow : public QWidget {
    Q_OBJECT
public:
    explicit CallsWindow(CallsWindowEnv env, QWidget* parent = nullptr);
    ~CallsWindow() override;

    // Reads the folders again (on the window's thread of work).
    void rescan();

    CallsModel& model() { return model_; }
    // The selected call, or null.
    const archive::CallRow* selectedCall() const;
    archive::CallPlayer& player() { return *player_; }
    // True once the first list has been shown and no rescan is running.
    bool settled() const { return listed_ && index_.idle(); }
    // The status line: the number of calls shown, or why the list is empty.
    QString statusText() const { return status_->text(); }

signals:
    // The list was filled again (after a rescan, a memo, a protection).
    void listed();
    // The selected call's picture is shown.
    void pictureShown();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct IndexWork;
    struct PictureWork;
    void buildControls();
    void applyFilter();
    // The status line: the number of rows shown, or why the list is empty.
    void showCount();
    // Selects the call again after the list changed, or nothing when it is not shown.
    void reselect(const std::string& folder, const std::string& name);
    void onListed(archive::CallList calls, std::map<std::string, bool> local,
                  const QString& reason);
    void onSelectionChanged();
    void showCall(const archive::CallRow* call);
    void pollRecording();
    // The selected call's local path; empty on a share or without a selection.
    std::string localPathOf(const archive::CallRow& call) const;
    // True when the selected call is open in the player; a call on a share is opened away from
    // this thread, and false is returned while it is (openingName_).
    bool openSelectedForPlaying();
    void playerOpened(const std::string& folder, const std::string& name);
    void letGoOfPlayer();
    void onPlay();
    void onTelephone();
    void onSeek(std::int64_t ms);
    void onPosition(std::int64_t ms);
    void onPlayEnded(const QString& why);
    void registerMemo();
    void setProtected(bool on);
    void afterEdit(const archive::EditResult& result, const std::string& folder);
    void refreshLaunchers();

    CallsWindowEnv env_;
    CallsModel model_;
    BackgroundQueue index_;
    BackgroundQueue picture_;
    BackgroundQueue sound_; // opens a share's call for the player
    std::shared_ptr<IndexWork> work_;
    std::shared_ptr<PictureWork> pictureWork_;
    std::unique_ptr<archive::CallPlayer> player_;
    std::map<std::string, bool> localFolders_; // folder key -> local
    bool listed_ = false;
    QString listReason_; // why the last list is empty; empty when it could be read
    bool recording_ = false;
    bool relisting_ = false;
    std::string playingFolder_, playingName_; // the call opened in the player
    std::string openingFolder_, openingName_; // the call being opened for it
    int openRequest_ = 0;
    int telephoneRequest_ = 0;
    bool pendingPlay_ = false; // asked for while it was being opened
    std::optional<std::int64_t> pendingSeek_;
    std::string selectedFolder_, selectedName_;
    int pictureRequest_ = 0;

    QLineEdit* search_ = nullptr;
    QCheckBox* range_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* status_ = nullptr;
    CallPictureView* pictureView_ = nullptr;
    QPushButton* play_ = nullptr;
    QSlider* position_ = nullptr;
    QLabel* time_ = nullptr;
    QComboBox* speed_ = nullptr;
    QPushButton* telephone_ = nullptr;
    QLineEdit* memo_ = nullptr;
    QPushButton* memoButton_ = nullptr;
    QCheckBox* protect_ = nullptr;
    QTimer* poll_ = nullptr;
};

} // namespace telq::calls
