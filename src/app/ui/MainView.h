#pragma once

#include "ScreenContext.h"
#include "User.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QTabWidget;

namespace korvane {

class AutoEncryptionScreen;
class ManualEncryptionScreen;

// The signed-in view: the header (title, welcome line, sign-out) and the two
// tabs, manual first. Owns both screens and so their states.
class MainView : public QWidget
{
    Q_OBJECT
public:
    MainView(OptionalUser user, ScreenContext context, QWidget *parent = nullptr);

    const OptionalUser &currentUser() const { return m_user; }
    QTabWidget *tabs() const { return m_tabs; }
    ManualEncryptionScreen *manualScreen() const { return m_manual; }
    AutoEncryptionScreen *autoScreen() const { return m_auto; }

    // Stops all running work as closing the window does and stops guarding
    // the window; the states stay alive until their workers end.
    void retire();
    bool hasRunningWork() const;

    // Puts the keyboard focus on the first control of the tab shown, the
    // way Tab would reach it; Sign Out is never where typing lands.
    void focusFirstControl();

    // The icons of the two tabs: the desktop theme's, else the bundled ones.
    static QIcon manualTabIcon();
    static QIcon autoTabIcon();

Q_SIGNALS:
    void signOutRequested();

private:
    const OptionalUser m_user;
    QLabel *m_title;
    QLabel *m_welcome;
    QPushButton *m_signOut;
    QTabWidget *m_tabs;
    ManualEncryptionScreen *m_manual;
    AutoEncryptionScreen *m_auto;
};

} // namespace korvane
