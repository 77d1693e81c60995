/*
 * Builds the sign-in form and keeps it in step with a SignInState, which holds the values and does
 * the signing in. User input goes from the widgets' signals to the state's setters; the state's
 * changed signal runs refresh(), which writes texts, values, error and progress back to the
 * widgets. The constructor connects both directions first, then restores the saved sign-in and
 * refreshes once. When the state reports a login with a user, the screen emits signedIn.
 */
#include "SignInScreen.h"

#include "BusyIndicator.h"
#include "Localization.h"
#include "ServiceSettings.h"
#include "SignInState.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane {

namespace {

// Returns the widget it was given, so that a width can be set inside an addWidget() call.
QWidget *fixedWidth(QWidget *widget, int width)
{
    widget->setFixedWidth(width);
    return widget;
}

} // namespace

SignInScreen::SignInScreen(ScreenContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_state(new SignInState(SavedSignInStore(), this))
{
    setObjectName(QStringLiteral("signInScreen"));

    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    QFont titleFont = m_title->font();
    // Scaled from the font's own point size, so the title follows the user's font setting: 9
    // points become 18.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 2.0);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setFixedWidth(550);

    // The region labels are the same in both languages.
    m_international = new QRadioButton(QStringLiteral("International"), this);
    m_international->setObjectName(QStringLiteral("internationalSwitch"));
    m_china = new QRadioButton(QStringLiteral("中国版"), this);
    m_china->setObjectName(QStringLiteral("chinaSwitch"));
    m_international->setFixedWidth(140);
    m_china->setFixedWidth(140);
    // An exclusive pair: exactly one is on, and turning the one that is on
    // off does nothing. Tab reaches the one that is on, the arrow keys the
    // other.
    m_region = new QButtonGroup(this);
    m_region->setExclusive(true);
    // Neither button is on yet; refresh() at the end of the constructor checks the one that
    // matches the state.
    m_region->addButton(m_international);
    m_region->addButton(m_china);

    m_email = new QLineEdit(this);
    m_email->setObjectName(QStringLiteral("emailField"));
    m_code = new QLineEdit(this);
    m_code->setObjectName(QStringLiteral("authStringField"));
    m_code->setEchoMode(QLineEdit::Password);
    m_remember = new QCheckBox(this);
    m_remember->setObjectName(QStringLiteral("rememberSwitch"));

    m_error = new QLabel(this);
    m_error->setTextFormat(Qt::PlainText); // may carry the service's text
    m_error->setObjectName(QStringLiteral("errorLine"));
    // With the fixed width of 300 set below, a long message grows downwards instead of widening
    // the form.
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignCenter);
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xd7, 0x26, 0x26));
    m_error->setPalette(errorPalette);
    QFont caption = m_error->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    m_error->setFont(caption);

    m_signIn = new QPushButton(this);
    m_signIn->setObjectName(QStringLiteral("signInButton"));
    m_signIn->setFixedSize(100, 35);
    QFont prominent = m_signIn->font();
    prominent.setBold(true);
    m_signIn->setFont(prominent);
    // A child of the button, drawn on top of it; refresh() shows it in place of the button's text.
    m_signInBusy = new BusyIndicator(16, m_signIn);
    m_signInBusy->setObjectName(QStringLiteral("signInBusy"));
    // Centres the 16 pixel indicator in the 100 by 35 button, at 42 and 9 (9.5 cut to a whole
    // number). No layout does this, so a change to the button's size must be made here as well.
    m_signInBusy->move((100 - 16) / 2, (35 - 16) / 2);
    m_signUp = new QPushButton(this);
    m_signUp->setObjectName(QStringLiteral("signUpButton"));
    m_signUp->setFixedSize(100, 35);
    m_tutorial = new QPushButton(this);
    m_tutorial->setObjectName(QStringLiteral("tutorialLink"));
    m_tutorial->setFlat(true);
    m_tutorial->setCursor(Qt::PointingHandCursor);
    // The palette's link colour, so that it stays readable on a dark palette.
    m_tutorial->setStyleSheet(QStringLiteral(
        "QPushButton { border: none; color: palette(link); text-decoration: underline; background: transparent; }"));
    // Return in a field signs in through the fields' own signal: no button
    // is a default button, so Return on another button presses only that one.
    for (QPushButton *button : {m_signIn, m_signUp, m_tutorial}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    auto *regionRow = new QHBoxLayout;
    regionRow->setSpacing(20);
    regionRow->addStretch();
    regionRow->addWidget(m_international);
    regionRow->addWidget(m_china);
    regionRow->addStretch();
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(20);
    buttonRow->addStretch();
    buttonRow->addWidget(m_signIn);
    buttonRow->addWidget(m_signUp);
    buttonRow->addStretch();

    auto *stack = new QVBoxLayout;
    stack->setSpacing(20);
    stack->addWidget(m_title, 0, Qt::AlignHCenter);
    stack->addLayout(regionRow);
    stack->addWidget(fixedWidth(m_email, 300), 0, Qt::AlignHCenter);
    stack->addWidget(fixedWidth(m_code, 300), 0, Qt::AlignHCenter);
    stack->addWidget(fixedWidth(m_remember, 300), 0, Qt::AlignHCenter);
    stack->addWidget(fixedWidth(m_error, 300), 0, Qt::AlignHCenter);
    stack->addLayout(buttonRow);
    stack->addWidget(m_tutorial, 0, Qt::AlignHCenter);

    // Setting the layout on this widget makes it the parent of the widgets in the stack, which
    // were created as children of the screen.
    auto *area = new QWidget(this);
    area->setObjectName(QStringLiteral("signInArea"));
    area->setMinimumSize(400, 400);
    area->setLayout(stack);
    auto *outer = new QVBoxLayout(this);
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    outer->setContentsMargins(margin, margin, margin, margin);
    // The equal stretches above and below keep the form in the vertical middle of the screen.
    outer->addStretch();
    outer->addWidget(area, 0, Qt::AlignHCenter);
    outer->addStretch();

    // Switching regions toggles two buttons, the old one off and the new one on; only the second
    // is passed on, so the state gets one call for each switch.
    connect(m_region, &QButtonGroup::buttonToggled, this, [this](QAbstractButton *button, bool on) {
        if (on)
            m_state->setIsChineseVersion(button == m_china);
    });
    // Every change, not only keystrokes: a screen reader or an input tool
    // sets the text through the accessibility interface. The state ignores
    // the value it already has, which refresh() writes back.
    connect(m_email, &QLineEdit::textChanged, m_state, &SignInState::setAdminemail);
    connect(m_code, &QLineEdit::textChanged, m_state, &SignInState::setWebServiceCode);
    connect(m_remember, &QCheckBox::toggled, m_state, &SignInState::setRememberLogin);
    connect(m_signIn, &QPushButton::clicked, m_state, &SignInState::signIn);
    connect(m_email, &QLineEdit::returnPressed, this, &SignInScreen::signInFromField);
    connect(m_code, &QLineEdit::returnPressed, this, &SignInScreen::signInFromField);
    connect(m_signUp, &QPushButton::clicked, this, &SignInScreen::openRegistrationPage);
    connect(m_tutorial, &QPushButton::clicked, this, &SignInScreen::openTutorial);
    connect(m_state, &SignInState::changed, this, &SignInScreen::refresh);
    // A change to logged out emits nothing, and the user is checked before it is dereferenced.
    connect(m_state, &SignInState::isLoggedInChanged, this, [this](bool loggedIn) {
        if (loggedIn && m_state->currentUser())
            Q_EMIT signedIn(*m_state->currentUser());
    });

    // The widgets have no texts until refresh() runs, so it is called here even if loading the
    // saved sign-in changes nothing.
    m_state->loadSavedSignIn();
    refresh();
}

// Nothing to release by hand: the state, the button group and the widgets go with the screen
// through Qt's parent ownership.
SignInScreen::~SignInScreen() = default;

// The fields still emit returnPressed while the button is disabled, so its enabled state, which
// refresh() derives from isLoading(), has to be checked here.
void SignInScreen::signInFromField()
{
    // As the button: nothing while a sign-in is on its way.
    if (m_signIn->isEnabled())
        m_state->signIn();
}

// Copies the whole state into the widgets and can run at any time, also in the middle of typing.
// Checking a radio button or setting a text here fires the same signals as user input, so the
// state's setters are called again with values it already holds; that is what ends the loop.
void SignInScreen::refresh()
{
    const bool zh = m_state->isChineseVersion();
    const auto text = [zh](const char *key) { return localized(QString::fromLatin1(key), zh); };

    m_title->setText(text("korvane_auto_encryption_tool"));
    (zh ? m_china : m_international)->setChecked(true);
    // QLineEdit::setText() moves the cursor to the end and clears the undo history, so a field
    // that already shows the state's value is left alone. Otherwise typing in the middle of an
    // address could throw the cursor to its end.
    if (m_email->text() != m_state->adminemail())
        m_email->setText(m_state->adminemail());
    if (m_code->text() != m_state->webServiceCode())
        m_code->setText(m_state->webServiceCode());
    m_email->setPlaceholderText(text("korvane_account"));
    m_code->setPlaceholderText(text("web_auth_string"));
    // A placeholder is no name for a screen reader: it goes once typed in.
    m_email->setAccessibleName(text("korvane_account"));
    m_code->setAccessibleName(text("web_auth_string"));
    m_remember->setText(text("remember_login"));
    if (m_remember->isChecked() != m_state->rememberLogin())
        m_remember->setChecked(m_state->rememberLogin());

    // The real cause in both regions: a fixed text would hide it.
    m_error->setText(m_state->errorMessage());
    // A hidden label takes no room in the layout, so without an error the buttons move up.
    m_error->setVisible(!m_state->errorMessage().isEmpty());

    const bool loading = m_state->isLoading();
    // The text is emptied while loading because the busy indicator sits in the same place.
    m_signIn->setText(loading ? QString() : text("sign_in"));
    m_signIn->setEnabled(!loading);
    m_signInBusy->setVisible(loading);
    m_signUp->setText(text("sign_up"));
    m_tutorial->setText(text("tutorial"));
}

void SignInScreen::openRegistrationPage()
{
    // Where the region has no registration page, the button does nothing.
    if (const auto url = ServiceSettings::registrationPageURL(m_state->isChineseVersion()))
        QDesktopServices::openUrl(*url);
}

void SignInScreen::openTutorial()
{
    // A relative address such as "guide/start" is valid for QUrl, so the scheme is checked as well
    // before anything is opened.
    const QUrl url(ServiceSettings::tutorialURL(), QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty())
        QDesktopServices::openUrl(url);
}

} // namespace korvane
