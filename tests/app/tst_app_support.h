#pragma once

// Helpers shared by the screen tests: files on disk, environment switches,
// the local licence-service double, widget look-up and recorded desktop
// requests (web pages, files, folders), and a screen state's list of files.

#include "Diagnostics.h"
#include "FileItem.h"
#include "LicenceServiceDouble.h"
#include "User.h"
#include "tst_manual_support.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <memory>

namespace korvane::testing {

// Long enough for a loaded shared machine; waits end as soon as they can.
constexpr int kWaitMs = 120000;

// The account every screen test signs in with, served by both hosts.
inline DoubleAccount demoAccount()
{
    DoubleAccount account;
    account.profiles = {{"7", "Basic"}, {"12", "Premium"}};
    account.rights = {{"3", "Rent 48 h"}, {"5", "Buy"}};
    return account;
}

inline User userOf(const DoubleAccount &account, bool chinese = false)
{
    return User{account.email, account.authString, chinese, account.accountId};
}

inline std::unique_ptr<LicenceServiceDouble> startDouble(const DoubleAccount &account = demoAccount())
{
    auto service = std::make_unique<LicenceServiceDouble>(account);
    QString error;
    if (!service->start(0, &error)) {
        qWarning("licence-service double: %s", qPrintable(error));
        return nullptr;
    }
    service->applyToEnvironment();
    return service;
}

template<typename T>
T *child(QObject *root, const char *name)
{
    T *found = root->findChild<T *>(QString::fromLatin1(name));
    if (!found)
        qWarning("no child %s", name);
    return found;
}

// Receives what the application asks the desktop to open.
class DesktopRequests : public QObject
{
    Q_OBJECT
public:
    DesktopRequests()
    {
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~DesktopRequests() override
    {
        for (const char *scheme : {"https", "http", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl &url) { urls.append(url); }
};

// Clicks where a user would: the middle of a push button, the box of a
// check box or radio button (its middle may lie beyond its label, where
// clicks do nothing).
inline void click(QAbstractButton *button)
{
    if (button->isCheckable() && (button->inherits("QCheckBox") || button->inherits("QRadioButton")))
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    else
        QTest::mouseClick(button, Qt::LeftButton);
}

inline bool anyProcessing(const QList<FileItem> &files)
{
    return std::any_of(files.begin(), files.end(),
                       [](const FileItem &f) { return f.status == FileStatus::processing; });
}

inline int firstProcessing(const QList<FileItem> &files)
{
    const auto it =
        std::find_if(files.begin(), files.end(), [](const FileItem &f) { return f.status == FileStatus::processing; });
    return it == files.end() ? -1 : int(it - files.begin());
}

// A screen state's list as the state last announced it. The window deletes a
// signed-out or closed view, and with it its states, as soon as their workers
// have ended; whatever the test looks at after that comes from this copy.
class FileListCopy : public QObject
{
public:
    template<typename State>
    explicit FileListCopy(State &state)
        : files(state.files())
    {
        const auto copy = [this, &state] { files = state.files(); };
        connect(&state, &State::rowChanged, this, copy);
        connect(&state, &State::filesReplaced, this, copy);
    }
    QList<FileItem> files;
};

} // namespace korvane::testing
