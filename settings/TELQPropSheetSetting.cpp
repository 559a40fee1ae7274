#include "settings/TELQPropSheetSetting.h"

#include "mainwindow/QVRTELQRecorderDlg.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

CTELQPropSheetSetting::CTELQPropSheetSetting(QWidget* parent, telq::FolderChooser* chooser)
    : QDialog(parent), m_pageRecFileInfo(chooser) {
    setWindowTitle(QStringLiteral("設定画面"));
    setAccessibleName(QStringLiteral("設定画面"));
    // A title bar without a close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    m_tabs = new QTabWidget(this);
    m_tabs->addTab(&m_pageDevInfo, QStringLiteral("録音デバイス設定"));
    m_tabs->addTab(&m_pageRecFileInfo, QStringLiteral("録音ファイル保存情報設定"));
    m_tabs->setCurrentIndex(0);

    auto button = [&](const QString& text, int id) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::number(id));
        b->setAccessibleName(text);
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    m_btnOK = button(QStringLiteral("OK"), IDOK);
    m_btnCancel = button(QStringLiteral("キャンセル"), IDCANCEL);
    m_btnApply = button(QStringLiteral("適用"), ID_APPLY_NOW);
    m_btnApply->setEnabled(false);
    m_btnHelp = button(QStringLiteral("ヘルプ"), IDHELP);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {m_btnOK, m_btnCancel, m_btnApply, m_btnHelp})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addLayout(buttons);

    connect(m_btnOK, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_btnCancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { onTabChanged(index); });
}

CTELQPropSheetSetting::~CTELQPropSheetSetting() {
    // The pages go before the tab widget: its tab changes are of no interest any more.
    disconnect(m_tabs, nullptr, this, nullptr);
}

QPushButton* CTELQPropSheetSetting::button(int id) const {
    switch (id) {
    case IDOK:
        return m_btnOK;
    case IDCANCEL:
        return m_btnCancel;
    case ID_APPLY_NOW:
        return m_btnApply;
    case IDHELP:
        return m_btnHelp;
    default:
        return nullptr;
    }
}

bool CTELQPropSheetSetting::OnInitDialog() {
    if (m_bInitialised)
        return true;
    m_bInitialised = true;
    // The base initialisation creates the first page.
    m_pageDevInfo.OnInitDialog(this);
    m_btnApply->setVisible(false);
    m_btnHelp->setVisible(false);
    m_pageDevInfo.m_pRecorderWnd = qobject_cast<CQVRTELQRecorderDlg*>(parentWidget());
    adjustSize();
    return true;
}

void CTELQPropSheetSetting::setVisible(bool visible) {
    // Before the first show sizes the window, so that it fits the filled lists.
    if (visible)
        OnInitDialog();
    QDialog::setVisible(visible);
}

void CTELQPropSheetSetting::keyPressEvent(QKeyEvent* event) {
    // Neither key confirms or cancels the sheet.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CTELQPropSheetSetting::closeEvent(QCloseEvent* event) {
    // Only OK and Cancel close the sheet.
    event->ignore();
}

void CTELQPropSheetSetting::showFailedDevicePage() {
    m_bChangingTab = true;
    m_tabs->setCurrentIndex(0);
    m_nShownTab = 0;
    m_bChangingTab = false;
    if (QWidget* failed = m_pageDevInfo.failedControl())
        failed->setFocus();
}

void CTELQPropSheetSetting::onTabChanged(int index) {
    if (m_bChangingTab)
        return;
    // Leaving the device page takes its values with their checks; a failed check keeps it.
    if (m_nShownTab == 0 && index != 0 && !m_pageDevInfo.DoDataExchange(true)) {
        showFailedDevicePage();
        return;
    }
    if (index == 1 && !m_bRecFileInfoShown) {
        m_bRecFileInfoShown = true;
        m_pageRecFileInfo.OnInitDialog();
    }
    m_nShownTab = index;
}

void CTELQPropSheetSetting::OnOK() {
    // The device page's values are checked whichever page is in front: a value out of its list
    // must not be saved unseen from behind the other tab.
    if (!m_pageDevInfo.DoDataExchange(true)) {
        showFailedDevicePage();
        return;
    }
    m_pageDevInfo.OnOK();
    if (m_bRecFileInfoShown)
        m_pageRecFileInfo.OnOK();
    accept();
}

void CTELQPropSheetSetting::OnCancel() {
    reject();
}
