#pragma once

#include "GuardedWindow.h"
#include "MainView.h"
#include "QtOwnTexts.h"
#include "ScreenContext.h"
#include "SignInScreen.h"
#include "User.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>

#include <memory>

class QAction;
class QStackedWidget;

namespace korvane {

class UserPrompt;

// The one main window: the root view switching between the sign-in screen
// and the signed-in main view, the Help menu, and the close guard's window.
// After it has closed it says readyToQuit once no worker of any screen is
// left running (a packager is never interrupted).
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    static QString productName();
    static QString helpItemTitle();

    GuardedWindow &guardedWindow() { return m_guardedWindow; }
    // Who answers the screens' and the close guard's questions; message
    // boxes unless replaced (tests answer them themselves).
    void setPrompt(UserPrompt *prompt);
    UserPrompt &prompt();
    // The folder picker of the screens built from now on (a dialog unless
    // replaced).
    void setFolderPicker(FolderPicker picker) { m_folderPicker = std::move(picker); }

    bool isLoggedIn() const { return m_isLoggedIn; }
    const OptionalUser &currentUser() const { return m_currentUser; }
    SignInScreen *signInScreen() const { return m_signIn; }
    MainView *mainView() const { return m_mainView; }
    QAction *helpAction() const { return m_helpAction; }

    // Signed-out or closed views whose workers have not ended yet.
    int retiredViewCount() const { return int(m_retired.size()); }
    bool hasRunningWork() const;

    // Signs out at once, stopping any running work.
    void signOut();
    // The Sign Out button: while work runs the user is asked first, with the
    // close guard's rules; true when signed out.
    bool requestSignOut();
    // Closes the window without a question and stops all work; readyToQuit
    // follows once the workers have ended.
    void shutDown();

Q_SIGNALS:
    void readyToQuit();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    class PromptRelay;

    void showSignIn();
    // The size and place of the last session, or a comfortable first size.
    void restoreWindowGeometry();
    void saveWindowGeometry();
    void showMainView(const User &user);
    void retire(MainView *view);
    void pruneRetired();
    void openHelp();
    void stopEverything();

    GuardedWindow m_guardedWindow;
    QtOwnTexts m_qtTexts;
    std::unique_ptr<UserPrompt> m_messageBoxes;
    std::unique_ptr<PromptRelay> m_relay;
    QStackedWidget *m_root;
    QPointer<SignInScreen> m_signIn;
    QPointer<MainView> m_mainView;
    QList<QPointer<MainView>> m_retired;
    QAction *m_helpAction;
    FolderPicker m_folderPicker = pickFolderWithDialog;
    bool m_isLoggedIn = false;
    OptionalUser m_currentUser;
    bool m_closed = false;
    bool m_quitAnnounced = false;
};

} // namespace korvane
