/*
 * Pins down which file names are taken for encryption, what the encrypted file is called and where
 * a manual run puts it. The three functions under test work on text alone, so none of the paths
 * here has to exist. The output path rests on two rules seen throughout the tables: the input
 * folder is cut once from the front of the source path, and the remaining sub-folders are rebuilt
 * under the output root, with the file name taking the _P form.
 */
#include "FileNaming.h"

#include <QTest>

using namespace korvane;

class TestNaming : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void acceptedExtensionsAreTheNineInOrder();
    void extensionDecidesAcceptance_data();
    void extensionDecidesAcceptance();
    void encryptedName_data();
    void encryptedName();
    void manualOutput_data();
    void manualOutput();
};

void TestNaming::acceptedExtensionsAreTheNineInOrder()
{
    const QStringList expected = {"mp3", "mp4", "webm", "html", "js", "css", "png", "jpg", "pdf"};
    // List equality includes order and length, so moving an extension fails as surely as adding
    // one.
    QCOMPARE(acceptedExtensions(), expected);
}

// The text after the last dot decides, whatever its case. So movie.mov.mp4 is accepted and
// clip.mp4.part is not, even though an accepted type occurs inside it.
void TestNaming::extensionDecidesAcceptance_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("upper case") << "CLIP.MP4" << true;
    QTest::newRow("mixed case") << "clip.Mp4" << true;
    QTest::newRow("every type: mp3") << "a.mp3" << true;
    QTest::newRow("every type: webm") << "a.webm" << true;
    QTest::newRow("every type: html") << "a.html" << true;
    QTest::newRow("every type: js") << "a.js" << true;
    QTest::newRow("every type: css") << "a.css" << true;
    QTest::newRow("every type: png") << "a.png" << true;
    QTest::newRow("every type: jpg") << "a.JPG" << true;
    QTest::newRow("every type: pdf") << "a.pdf" << true;
    QTest::newRow("last dot counts") << "movie.mov.mp4" << true;
    // Near relatives of accepted types are refused: jpg does not bring in jpeg, nor html htm.
    QTest::newRow("jpeg") << "photo.jpeg" << false;
    QTest::newRow("htm") << "page.htm" << false;
    QTest::newRow("mov") << "movie.mov" << false;
    QTest::newRow("m4v") << "movie.m4v" << false;
    // The whole name equals an accepted extension, but without a dot it has none.
    QTest::newRow("no extension") << "mp4" << false;
    QTest::newRow("trailing dot") << "clip." << false;
    QTest::newRow("accepted type before another") << "clip.mp4.part" << false;
}

void TestNaming::extensionDecidesAcceptance()
{
    QFETCH(QString, name);
    QFETCH(bool, accepted);
    QCOMPARE(hasAcceptedExtension(name), accepted);
}

// _P goes in front of the last dot of the file name, and the extension is kept exactly as written:
// a.b.mp4 splits into "a.b" and "mp4" and becomes a.b_P.mp4.
void TestNaming::encryptedName_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("expected");
    QTest::newRow("extension case kept") << "/data/Lesson 1.MP4"
                                         << "Lesson 1_P.MP4";
    QTest::newRow("inner dots kept") << "a.b.mp4"
                                     << "a.b_P.mp4";
    QTest::newRow("only the last component") << "/data/in.d/season1/ep1.mp4"
                                             << "ep1_P.mp4";
    // The dot in the folder in.d must not be taken for the extension's, so the folders have to be
    // cut off first. A name without an extension still gets the dot, giving "README_P.".
    QTest::newRow("no extension") << "/data/in.d/README"
                                  << "README_P.";
    QTest::newRow("non-ASCII") << "/données/été.pdf"
                               << "été_P.pdf";
}

void TestNaming::encryptedName()
{
    QFETCH(QString, source);
    QFETCH(QString, expected);
    QCOMPARE(encryptedFileName(source), expected);
}

// Each row gives the source file, the input folder and the output root, then the two expected
// results: the folder to write into and the full path of the file in it.
void TestNaming::manualOutput_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("inputFolder");
    QTest::addColumn<QString>("outputRoot");
    QTest::addColumn<QString>("targetFolder");
    QTest::addColumn<QString>("outputPath");

    // Cutting /data/in from the source leaves season1/ep1.mp4; season1 goes under the output root
    // and ep1.mp4 becomes ep1_P.mp4. The profile folder 12_in is already part of the output root
    // passed in, so manualOutputPath() treats it like any other folder.
    QTest::newRow("sub-folder, profile folder on") << "/data/in/season1/ep1.mp4"
                                                   << "/data/in"
                                                   << "/data/out/12_in"
                                                   << "/data/out/12_in/season1"
                                                   << "/data/out/12_in/season1/ep1_P.mp4";
    QTest::newRow("sub-folder, profile folder off") << "/data/in/season1/ep1.mp4"
                                                    << "/data/in"
                                                    << "/data/out"
                                                    << "/data/out/season1"
                                                    << "/data/out/season1/ep1_P.mp4";
    // Nothing but the file name is left after the cut, so the target folder is the output root
    // itself, without a slash at the end.
    QTest::newRow("top level, profile folder on") << "/data/in/intro.mp4"
                                                  << "/data/in"
                                                  << "/data/out/12_in"
                                                  << "/data/out/12_in"
                                                  << "/data/out/12_in/intro_P.mp4";
    QTest::newRow("top level, profile folder off") << "/data/in/intro.mp4"
                                                   << "/data/in"
                                                   << "/data/out"
                                                   << "/data/out"
                                                   << "/data/out/intro_P.mp4";
    // Only the leading input folder is cut: /data/in/x/y.mp4 keeps its own place.
    QTest::newRow("input path occurring again stays in the path") << "/data/in/x/data/in/y.mp4"
                                                                  << "/data/in"
                                                                  << "/data/out"
                                                                  << "/data/out/x/data/in"
                                                                  << "/data/out/x/data/in/y_P.mp4";
    // Several levels keep their order, and the upper-case extension passes through unchanged.
    QTest::newRow("deep tree") << "/in/a/b/c/d.CSS"
                               << "/in"
                               << "/out"
                               << "/out/a/b/c"
                               << "/out/a/b/c/d_P.CSS";
    // A slash at the end of either folder must make no difference: no doubled slash in the result,
    // and no sub-folder lost or shifted.
    QTest::newRow("output root with trailing slash") << "/data/in/a/b.mp4"
                                                     << "/data/in"
                                                     << "/data/out/"
                                                     << "/data/out/a"
                                                     << "/data/out/a/b_P.mp4";
    QTest::newRow("input folder with trailing slash") << "/data/in/season1/ep1.mp4"
                                                      << "/data/in/"
                                                      << "/data/out"
                                                      << "/data/out/season1"
                                                      << "/data/out/season1/ep1_P.mp4";
    // The root already ends in its separator, so joining with another slash would give //a instead
    // of /a.
    QTest::newRow("output root is the file system root") << "/data/in/a/b.mp4"
                                                         << "/data/in"
                                                         << "/"
                                                         << "/a"
                                                         << "/a/b_P.mp4";
    // The one slash has to survive as the target folder, while the file path must be /b_P.mp4 and
    // not //b_P.mp4.
    QTest::newRow("top level under the file system root") << "/data/in/b.mp4"
                                                          << "/data/in"
                                                          << "/"
                                                          << "/"
                                                          << "/b_P.mp4";
    // Removing the text "/" would remove every slash and put every file of
    // the tree into one folder, the later over the earlier.
    QTest::newRow("input folder is the file system root") << "/a/x.mp4"
                                                          << "/"
                                                          << "/out"
                                                          << "/out/a"
                                                          << "/out/a/x_P.mp4";
    // Both slashes stand for the root, so the result has to match what a single slash would give;
    // comparing the text "//" with the start of /b/x.mp4 would find no match.
    QTest::newRow("input folder is the root spelled with two slashes") << "/b/x.mp4"
                                                                       << "//"
                                                                       << "/out"
                                                                       << "/out/b"
                                                                       << "/out/b/x_P.mp4";
    // Removing every occurrence would turn "in.." into ".." here and climb
    // out of the output root; the prefix cut keeps it inside.
    QTest::newRow("removal that would leave the output root") << "/data/in/data/in../x.mp4"
                                                              << "/data/in"
                                                              << "/data/out"
                                                              << "/data/out/data/in.."
                                                              << "/data/out/data/in../x_P.mp4";
    // Taking out each /data/in from /data/in/data/in./x.mp4 would leave ./x.mp4, which puts the
    // file straight into the output root. The cut at the front keeps data/in. as a real folder.
    QTest::newRow("removal that would leave a dot folder") << "/data/in/data/in./x.mp4"
                                                           << "/data/in"
                                                           << "/data/out"
                                                           << "/data/out/data/in."
                                                           << "/data/out/data/in./x_P.mp4";
}

void TestNaming::manualOutput()
{
    QFETCH(QString, source);
    QFETCH(QString, inputFolder);
    QFETCH(QString, outputRoot);
    QFETCH(QString, targetFolder);
    QFETCH(QString, outputPath);
    // The folder and the path are compared separately because they have to agree: the path is the
    // target folder plus the encrypted name.
    const OutputLocation location = manualOutputPath(source, inputFolder, outputRoot);
    QCOMPARE(location.targetFolder, targetFolder);
    QCOMPARE(location.outputPath, outputPath);
}

// The generated .moc file is included after this because a Q_OBJECT class defined in a .cpp file
// has no header from which its meta-object code could be built.
QTEST_GUILESS_MAIN(TestNaming)
#include "tst_naming.moc"
