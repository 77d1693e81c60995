// Which file systems the watcher trusts to notify it of every write: local
// ones do; network shares and FUSE mounts, whose files change elsewhere, do not.

#include "FileSystemKind.h"

#include <QTemporaryDir>
#include <QTest>

using namespace korvane;

class TestFileSystemKind : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void familiesByMagic_data();
    void familiesByMagic();
    void folderOnThisMachinesDisk();
    void folderThatIsNotThere();
};

// Each row pairs a magic number with the remoteName() expected for it; familiesByMagic derives the
// expected notifiesEveryWrite() from the same column.
void TestFileSystemKind::familiesByMagic_data()
{
    QTest::addColumn<quint64>("magic");
    QTest::addColumn<QString>("remoteName"); // empty: notifies of every write
    QTest::newRow("ext4") << quint64(0xEF53) << QString();
    QTest::newRow("xfs") << quint64(0x58465342) << QString();
    QTest::newRow("btrfs") << quint64(0x9123683E) << QString();
    QTest::newRow("tmpfs") << quint64(0x01021994) << QString();
    QTest::newRow("overlayfs") << quint64(0x794C7630) << QString();
    QTest::newRow("zfs") << quint64(0x2FC12FC1) << QString();
    QTest::newRow("vfat") << quint64(0x4D44) << QString();
    QTest::newRow("NFS") << quint64(0x6969) << "NFS";
    // Three magic numbers lead to this one name, so the name alone does not tell which magic it
    // came from.
    QTest::newRow("SMB (smbfs)") << quint64(0x517B) << "SMB/CIFS";
    QTest::newRow("CIFS") << quint64(0xFF534D42) << "SMB/CIFS";
    QTest::newRow("SMB2") << quint64(0xFE534D42) << "SMB/CIFS";
    QTest::newRow("FUSE (sshfs, bindfs)") << quint64(0x65735546) << "FUSE";
    QTest::newRow("9p") << quint64(0x01021997) << "9p";
    QTest::newRow("Ceph") << quint64(0x00C36400) << "Ceph";
    QTest::newRow("AFS") << quint64(0x6B414653) << "AFS";
    // A number that no family claims still gives a kind, with an empty remoteName().
    QTest::newRow("unknown magic counts as local") << quint64(0x12345678) << QString();
}

void TestFileSystemKind::familiesByMagic()
{
    QFETCH(quint64, magic);
    QFETCH(QString, remoteName);
    const FileSystemKind kind = FileSystemKind::fromMagic(magic);
    QCOMPARE(kind.magic(), magic);
    QCOMPARE(kind.remoteName(), remoteName);
    // The two answers must agree: 0x6969 gives NFS and false, 0xEF53 an empty name and true.
    QCOMPARE(kind.notifiesEveryWrite(), remoteName.isEmpty());
}

void TestFileSystemKind::folderOnThisMachinesDisk()
{
    // The build's scratch folders are on a local disk (or tmpfs) here.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::optional<FileSystemKind> kind = FileSystemKind::ofFolder(dir.path());
    QVERIFY(kind);
    // A failure prints the magic in hexadecimal, the form used in familiesByMagic_data, so the
    // folder's family can be looked up there.
    QVERIFY2(kind->notifiesEveryWrite(), qPrintable(QString::number(kind->magic(), 16)));
}

void TestFileSystemKind::folderThatIsNotThere()
{
    QTemporaryDir dir;
    // The temporary folder exists but nothing creates this entry in it: ofFolder must return no
    // value, not a kind that counts as local.
    QVERIFY(!FileSystemKind::ofFolder(dir.filePath(QStringLiteral("gone"))));
}

QTEST_GUILESS_MAIN(TestFileSystemKind)
#include "tst_filesystemkind.moc"
