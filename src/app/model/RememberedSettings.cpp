/*
 * Stores each account's choices for the manual and automatic screens in QSettings, and one
 * packager path shared by all accounts. Reading goes through helpers that turn unusable values
 * into no value, and writing removes the key of a choice that is not set, so an absent key and an
 * unset choice mean the same.
 */
#include "RememberedSettings.h"

#include "PackagerPool.h"

#include <QFileInfo>
#include <QSettings>
#include <QUrl>

namespace korvane {

namespace {

// A folder that has since disappeared reads as not chosen. Its key is left alone here, so the
// folder counts again if it returns before the next save.
std::optional<QString> existingFolder(const QSettings &settings, const QString &key)
{
    const QString folder = settings.value(key).toString();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}

void setFolder(QSettings &settings, const QString &key, const std::optional<QString> &folder)
{
    if (folder)
        settings.setValue(key, *folder);
    else
        settings.remove(key);
}

// A whole number from `least` to `most` stored under `key`; nothing for
// anything else (an edited or older settings file).
std::optional<int> numberIn(const QSettings &settings, const QString &key, int least, int most)
{
    // The flag tells a stored 0 from a missing or non-numeric value, for which toInt also returns
    // 0.
    bool ok = false;
    const int value = settings.value(key).toInt(&ok);
    if (!ok || value < least || value > most)
        return std::nullopt;
    return value;
}

void setNumber(QSettings &settings, const QString &key, const std::optional<int> &value)
{
    if (value)
        settings.setValue(key, *value);
    else
        settings.remove(key);
}

} // namespace

RememberedSettings::RememberedSettings(const User &user)
{
    // The address as a key of its own: QSettings would read '/' in it as a
    // level and '\' differently per format, so it is written percent-encoded.
    const QString account = QString::fromLatin1(QUrl::toPercentEncoding(user.adminemail.trimmed().toLower()));
    // The region is part of the path, so one address used in both regions keeps separate choices.
    // Trimming and lower case let differently typed forms of an address share a group; in the
    // encoded form '/' becomes %2F and '@' becomes %40.
    m_group = (user.isChineseVersion ? QStringLiteral("accounts/china/") : QStringLiteral("accounts/international/"))
              + account;
}

ManualChoices RememberedSettings::manual() const
{
    QSettings settings;
    // The group lasts as long as this local object, so it needs no endGroup.
    settings.beginGroup(m_group + QStringLiteral("/manual"));
    ManualChoices choices;
    choices.inputFolder = existingFolder(settings, QStringLiteral("inputFolder"));
    choices.outputFolder = existingFolder(settings, QStringLiteral("outputFolder"));
    choices.profileId = settings.value(QStringLiteral("profileId")).toString();
    // Without the key the member keeps its default, which keeps "never chosen" apart from a stored
    // false.
    if (settings.contains(QStringLiteral("createFolders")))
        choices.createFolders = settings.value(QStringLiteral("createFolders")).toBool();
    // Both bounds are allowed: 1 and kLargestCapacity pass, while 0 or one above the largest gives
    // no value.
    choices.filesAtOnce = numberIn(settings, QStringLiteral("filesAtOnce"), 1, PackagerPool::kLargestCapacity);
    return choices;
}

void RememberedSettings::rememberManual(const ManualChoices &choices)
{
    QSettings settings;
    settings.beginGroup(m_group + QStringLiteral("/manual"));
    setFolder(settings, QStringLiteral("inputFolder"), choices.inputFolder);
    setFolder(settings, QStringLiteral("outputFolder"), choices.outputFolder);
    settings.setValue(QStringLiteral("profileId"), choices.profileId);
    if (choices.createFolders)
        settings.setValue(QStringLiteral("createFolders"), *choices.createFolders);
    else
        settings.remove(QStringLiteral("createFolders"));
    setNumber(settings, QStringLiteral("filesAtOnce"), choices.filesAtOnce);
}

AutoChoices RememberedSettings::automatic() const
{
    QSettings settings;
    settings.beginGroup(m_group + QStringLiteral("/automatic"));
    AutoChoices choices;
    choices.watchedFolder = existingFolder(settings, QStringLiteral("watchedFolder"));
    choices.outputFolder = existingFolder(settings, QStringLiteral("outputFolder"));
    choices.rightId = settings.value(QStringLiteral("rightId")).toString();
    bool ok = false;
    const int seconds = settings.value(QStringLiteral("stableSeconds")).toInt(&ok);
    // Zero, negative and unreadable values are ignored, and the default of AutoChoices stands.
    // There is no upper limit, so numberIn is not used.
    if (ok && seconds > 0)
        choices.stableSeconds = seconds;
    choices.startAfterSignIn = settings.value(QStringLiteral("startAfterSignIn"), false).toBool();
    return choices;
}

void RememberedSettings::rememberAutomatic(const AutoChoices &choices)
{
    QSettings settings;
    settings.beginGroup(m_group + QStringLiteral("/automatic"));
    // An unset folder erases the one saved earlier, so the whole set of choices must be passed,
    // not just the changed ones.
    setFolder(settings, QStringLiteral("watchedFolder"), choices.watchedFolder);
    setFolder(settings, QStringLiteral("outputFolder"), choices.outputFolder);
    settings.setValue(QStringLiteral("rightId"), choices.rightId);
    setNumber(settings, QStringLiteral("stableSeconds"), choices.stableSeconds);
    settings.setValue(QStringLiteral("startAfterSignIn"), choices.startAfterSignIn);
}

QString RememberedSettings::packagerProgram()
{
    // No group is opened, so the path is the same for whoever signs in; it is empty when none is
    // stored.
    return QSettings().value(QStringLiteral("packager/program")).toString();
}

void RememberedSettings::rememberPackagerProgram(const QString &path)
{
    QSettings settings;
    // An empty path forgets the choice, and packagerProgram then returns an empty string again.
    if (path.isEmpty())
        settings.remove(QStringLiteral("packager/program"));
    else
        settings.setValue(QStringLiteral("packager/program"), path);
}

} // namespace korvane
