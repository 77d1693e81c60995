#pragma once

#include "ScreenContext.h"
#include "User.h"

#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace korvane {

class BusyIndicator;
class SignInState;

// The screen shown while nobody is signed in. Built anew each time it is to
// be shown; building it restores the saved sign-in. Every text follows the
// region chosen on the screen.
class SignInScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SignInScreen(ScreenContext context, QWidget *parent = nullptr);
    ~SignInScreen() override;

    SignInState &state() { return *m_state; }

Q_SIGNALS:
    void signedIn(const korvane::User &user);

private:
    void refresh();
    // Return in a field, as the Sign In button.
    void signInFromField();
    void openRegistrationPage();
    void openTutorial();

    ScreenContext m_context;
    SignInState *m_state;
    QLabel *m_title;
    QRadioButton *m_international;
    QRadioButton *m_china;
    QButtonGroup *m_region;
    QLineEdit *m_email;
    QLineEdit *m_code;
    QCheckBox *m_remember;
    QLabel *m_error;
    QPushButton *m_signIn;
    BusyIndicator *m_signInBusy;
    QPushButton *m_signUp;
    QPushButton *m_tutorial;
};

} // namespace korvane
