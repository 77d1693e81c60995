#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace korvane {

enum class FileStatus { pending = 0, processing = 1, completed = 2, failed = 3 };

QString rawValue(FileStatus status);
std::optional<FileStatus> fileStatusFromRawValue(const QString &raw);

// One source file of a batch. Items are told apart by id only.
struct FileItem
{
    QUuid id = QUuid::createUuid();
    QString name;
    QString inputPath;
    QString outputPath;
    std::optional<QUrl> inputURL;
    std::optional<QUrl> outputURL;
    qint64 size = 0;
    FileStatus status = FileStatus::pending;
    QString errorMessage;
    // A failed file that watching holds back: when it is tried again (wall time).
    std::optional<QDateTime> nextTryAt;
};

} // namespace korvane

Q_DECLARE_METATYPE(korvane::FileItem)
