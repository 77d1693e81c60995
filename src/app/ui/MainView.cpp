/*
 * Builds the signed-in page: a header line above two tabs. Both screens get the same user, context
 * and processing log, and the automatic screen gets profile names from the manual one through a
 * callback. Questions about running work and the order to retire go to both screens, so work on
 * the hidden tab counts too. Signing out is only announced by a signal; nothing is stopped here by
 * the click.
 */
#include "MainView.h"

#include "AutoEncryptionScreen.h"
#include "AutoEncryptionState.h"
#include "Catalogues.h"
#include "DesktopWorkNotices.h"
#include "Localization.h"
#include "ManualEncryptionScreen.h"
#include "TintedIcon.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

namespace korvane {

MainView::MainView(OptionalUser user, ScreenContext context, QWidget *parent)
    : QWidget(parent)
    , m_user(std::move(user))
{
    setObjectName(QStringLiteral("mainView"));
    // The language is read once from the user; without a user the texts are not the Chinese ones.
    const bool zh = m_user && m_user->isChineseVersion;
    const auto text = [zh](const char *key) { return localized(QString::fromLatin1(key), zh); };

    m_title = new QLabel(text("korvane_auto_encryption_tool"), this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = m_title->font();
    // Scaled from the default font rather than fixed, so the title follows the desktop's setting:
    // 10 points become 16.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    m_title->setFont(titleFont);

    m_welcome = new QLabel(this);
    m_welcome->setTextFormat(Qt::PlainText);
    m_welcome->setObjectName(QStringLiteral("welcomeLabel"));
    QPalette secondary = m_welcome->palette();
    // Borrows the palette's placeholder colour, so the line is subdued in light and dark themes
    // alike.
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    m_welcome->setPalette(secondary);
    m_signOut = new QPushButton(text("sign_out"), this);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    m_signOut->setAutoDefault(false);
    if (m_user) {
        m_welcome->setText(text("welcome") + u' ' + m_user->adminemail);
    } else {
        m_welcome->hide();
        m_signOut->hide();
    }

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    // One processing log for both screens: History shows the manual batches too.
    const std::shared_ptr<ProcessLog> log = openProcessLog(QString());
    // Both screens are made without a parent; adding them as tabs below hands them to the tab
    // widget, which then deletes them with the view.
    m_manual = new ManualEncryptionScreen(m_user, context, log);
    m_auto = new AutoEncryptionScreen(m_user, context, log);
    // History names the licence profiles the manual screen's catalogue knows.
    m_auto->setProfileNames([manual = m_manual] {
        // Built afresh at each call, so it reflects the catalogue as it is then. If two profiles
        // share an ID, the later one's name is kept.
        QHash<QString, QString> names;
        for (const LicenseProfile &profile : manual->catalogue().licenseProfiles())
            names.insert(profile.id, profile.name);
        return names;
    });
    m_tabs->addTab(m_manual, manualTabIcon(), text("manual_encryption"));
    m_tabs->addTab(m_auto, autoTabIcon(), text("auto_encryption"));
    m_tabs->setCurrentIndex(0);
    // Watching that starts by itself after sign-in is shown, and guards the window.
    connect(m_auto, &AutoEncryptionScreen::watchingStartedAfterSignIn, this, [this] {
        // The tab must be switched first, because focusFirstControl works on the tab that is
        // current.
        m_tabs->setCurrentWidget(m_auto);
        focusFirstControl();
    });
    // Notices only while none of the application's windows is in front.
    attachDesktopWorkNotices(
        this, m_manual->state(), m_auto->state(), [] { return QApplication::activeWindow() != nullptr; }, zh);

    auto *header = new QHBoxLayout;
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    header->setContentsMargins(margin, margin, margin, margin);
    header->addWidget(m_title);
    header->addStretch();
    header->addWidget(m_welcome);
    header->addSpacing(2 * margin);
    header->addWidget(m_signOut);
    auto *layout = new QVBoxLayout(this);
    // The outer layout has no margins, so the tabs reach the window's edges; only the header is
    // inset, by the style's own margin.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(m_tabs, 1);

    connect(m_signOut, &QPushButton::clicked, this, &MainView::signOutRequested);
}

void MainView::retire()
{
    m_manual->retire();
    m_auto->retire();
}

bool MainView::hasRunningWork() const
{
    return m_manual->hasRunningWork() || m_auto->hasRunningWork();
}

void MainView::focusFirstControl()
{
    QWidget *tab = m_tabs->currentWidget();
    if (!tab)
        return;
    // The focus chain is a ring through the whole window, so widgets outside the tab are skipped
    // and the walk ends on coming back to the tab. The policy is tested by its Tab bit, which
    // StrongFocus includes and ClickFocus lacks. Visibility is asked relative to the tab, so this
    // also works before the window is on screen. If nothing qualifies, the focus stays where it
    // was.
    for (QWidget *next = tab->nextInFocusChain(); next && next != tab; next = next->nextInFocusChain()) {
        if (tab->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus) && next->isEnabled()
            && next->isVisibleTo(tab)) {
            next->setFocus(Qt::TabFocusReason);
            return;
        }
    }
}

QIcon MainView::manualTabIcon()
{
    // The second argument is used only if the theme lacks the name, but it is evaluated first, so
    // the bundled icon is built on each call.
    return QIcon::fromTheme(QStringLiteral("text-x-generic"),
                            tintedIcon(QStringLiteral(":/korvane/icons/doc.fill.png")));
}

QIcon MainView::autoTabIcon()
{
    return QIcon::fromTheme(QStringLiteral("preferences-system-time"),
                            tintedIcon(QStringLiteral(":/korvane/icons/clock.fill.png")));
}

} // namespace korvane
