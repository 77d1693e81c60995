#pragma once

// The automatic screen as its tests drive it: its controls found by name,
// and a screen made for a test's own folder and log.

#include "AutoEncryptionScreen.h"
#include "BusyIndicator.h"
#include "FileTableView.h"
#include "LicenceServiceDouble.h"
#include "ProcessLog.h"
#include "ScreenFixture.h"
#include "tst_app_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace korvane::testing {

struct AutoScreenControls
{
    QLineEdit *watchPath;
    QLineEdit *outputPath;
    QPushButton *watchBrowse;
    QPushButton *outputBrowse;
    QComboBox *rightPicker;
    BusyIndicator *rightSpinner;
    FileTableView *table;
    QPushButton *start;
    QPushButton *stop;
    QPushButton *clear;
};

inline AutoScreenControls autoScreenControls(AutoEncryptionScreen &screen)
{
    return {child<QLineEdit>(&screen, "watchPathField"),      child<QLineEdit>(&screen, "outputPathField"),
            child<QPushButton>(&screen, "watchBrowseButton"), child<QPushButton>(&screen, "outputBrowseButton"),
            child<QComboBox>(&screen, "rightPicker"),         child<BusyIndicator>(&screen, "rightSpinner"),
            child<FileTableView>(&screen, "fileTable"),       child<QPushButton>(&screen, "startButton"),
            child<QPushButton>(&screen, "stopButton"),        child<QPushButton>(&screen, "clearButton")};
}

// Shown, at the size the screen tests use.
inline std::unique_ptr<AutoEncryptionScreen> showAutoScreen(const User &user, const ScreenContext &context,
                                                            std::shared_ptr<ProcessLog> log)
{
    auto screen = std::make_unique<AutoEncryptionScreen>(user, context, std::move(log));
    screen->resize(800, 560);
    screen->show();
    return screen;
}

} // namespace korvane::testing
