#pragma once

#include <QString>

#include <optional>

namespace korvane {

// What kind of file system a folder lies on, as far as watching it cares:
// whether the kernel's notifications tell of every write to it. Network
// shares and FUSE mounts notify only of what this machine does through
// them, if at all; a copy written on another machine would never be seen.
class FileSystemKind
{
public:
    // From statfs's f_type of the folder; nothing when it cannot be read.
    static std::optional<FileSystemKind> ofFolder(const QString &folder);
    static FileSystemKind fromMagic(quint64 magic);

    quint64 magic() const { return m_magic; }
    // Notifications can be trusted to name every change made to it.
    bool notifiesEveryWrite() const { return m_name.isEmpty(); }
    // The family of a file system that does not ("NFS", "SMB/CIFS", "FUSE",
    // "9p", …); empty for a local one.
    const QString &remoteName() const { return m_name; }

private:
    FileSystemKind(quint64 magic, QString name);

    quint64 m_magic = 0;
    QString m_name;
};

} // namespace korvane
