#include "FileSystemKind.h"

#include <QFile>

#include <sys/vfs.h>

namespace korvane {

namespace {

struct RemoteFamily
{
    quint64 magic;
    const char *name;
};

// The f_type values (linux/magic.h and the file systems' own sources) of
// file systems whose files can change without this kernel knowing.
constexpr RemoteFamily kRemoteFamilies[] = {
    {0x6969, "NFS"},          {0x517B, "SMB/CIFS"},
    {0xFF534D42, "SMB/CIFS"}, {0xFE534D42, "SMB/CIFS"},
    {0x65735546, "FUSE"},     {0x01021997, "9p"},
    {0x73757245, "Coda"},     {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},      {0x00C36400, "Ceph"},
    {0x0BD00BD0, "Lustre"},   {0x01161970, "GFS2"},
    {0x7461636F, "OCFS2"},    {0x786F4256, "VirtualBox shared folder"},
};

} // namespace

FileSystemKind::FileSystemKind(quint64 magic, QString name)
    : m_magic(magic)
    , m_name(std::move(name))
{
}

std::optional<FileSystemKind> FileSystemKind::ofFolder(const QString &folder)
{
    struct statfs facts = {};
    if (::statfs(QFile::encodeName(folder).constData(), &facts) != 0)
        return std::nullopt;
    // f_type is signed on some architectures: the magic is its low 32 bits.
    return fromMagic(quint64(quint32(facts.f_type)));
}

FileSystemKind FileSystemKind::fromMagic(quint64 magic)
{
    for (const RemoteFamily &family : kRemoteFamilies) {
        if (family.magic == magic)
            return FileSystemKind(magic, QString::fromLatin1(family.name));
    }
    return FileSystemKind(magic, QString());
}

} // namespace korvane
