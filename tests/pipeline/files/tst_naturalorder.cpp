// The order files are listed in: numbers by value, letters without regard
// to case, folder by folder.

#include "NaturalOrder.h"

#include <QTest>

using namespace korvane;

// Two data-driven tests: names() checks naturalCompare on single names, paths() checks
// naturalPathLess on whole paths. QTest runs a slot once for each row of the slot with the same
// name plus _data, so a new case needs just a new row.
class TestNaturalOrder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void names_data();
    void names();
    void paths_data();
    void paths();
};

void TestNaturalOrder::names_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second"); // strictly after `first`

    QTest::newRow("file2 before file10") << "file2.mp4"
                                         << "file10.mp4";
    QTest::newRow("file9 before file10") << "file9"
                                         << "file10";
    QTest::newRow("number before a longer number") << "clip 99.mp4"
                                                   << "clip 100.mp4";
    // Thirty digits do not fit in 64 bits, so a comparison that turned them into integers would
    // overflow. The pair differs in the last digit alone.
    QTest::newRow("numbers longer than any integer") << "a123456789012345678901234567890"
                                                     << "a123456789012345678901234567891";
    // Compared digit by digit, 1 would come before 9. The longer run of digits is the larger
    // number and has to go last.
    QTest::newRow("numbers of different length longer than any integer") << "a99999999999999999999999999999"
                                                                         << "a100000000000000000000000000000";
    // Both are the value 1, so the text breaks the tie: the character 0 sorts below 1, which puts
    // a01 first.
    QTest::newRow("leading zeros are the same value; exact text decides") << "a01"
                                                                          << "a1";
    QTest::newRow("several numbers, second decides") << "v1.2.mp4"
                                                     << "v1.10.mp4";
    // By character code B (0x42) comes before a (0x61), so a plain string comparison would put
    // Banana first.
    QTest::newRow("case does not order letters") << "apple.mp4"
                                                 << "Banana.mp4";
    QTest::newRow("case does not order letters, other way") << "Apple.mp4"
                                                            << "banana.mp4";
    QTest::newRow("same but case: exact text decides") << "Clip.mp4"
                                                       << "clip.mp4";
    QTest::newRow("prefix first") << "clip"
                                  << "clip2";
    QTest::newRow("digits before letters") << "2.mp4"
                                           << "a.mp4";
    // The two characters are U+4E00 and U+4E8C.
    QTest::newRow("Chinese names by code point") << "一.mp4"
                                                 << "二.mp4";
}

// Checks both directions and equality with itself, so a comparison that gives the same sign
// whichever way round it is called fails.
void TestNaturalOrder::names()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY(naturalCompare(first, second) < 0);
    QVERIFY(naturalCompare(second, first) > 0);
    QCOMPARE(naturalCompare(first, first), 0);
}

void TestNaturalOrder::paths_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");

    // The file names alone would give the other order, a before z. The folder is compared first,
    // and 2 is less than 10.
    QTest::newRow("numbers in folders") << "/in/part2/z.mp4"
                                        << "/in/part10/a.mp4";
    QTest::newRow("numbers in folders, case") << "/in/Part2/z.mp4"
                                              << "/in/part10/a.mp4";
    // A space (0x20) sorts below a slash (0x2F), so comparing the paths as plain strings would put
    // the folder "a b" before the files of "a".
    QTest::newRow("folder's files stay together") << "/in/a/z.mp4"
                                                  << "/in/a b/a.mp4";
    QTest::newRow("a folder's own file before a deeper one of a like name") << "/in/a"
                                                                            << "/in/a/b.mp4";
    QTest::newRow("numbers in the file name under one folder") << "/in/x/file2.mp4"
                                                               << "/in/x/file10.mp4";
    QTest::newRow("a shorter folder name first") << "/in/lesson/1.mp4"
                                                 << "/in/lesson 2/1.mp4";
    QTest::newRow("deeper levels decide when the top ones match") << "/in/course/week3/clip.mp4"
                                                                  << "/in/course/week12/clip.mp4";
    QTest::newRow("same path but case") << "/in/Course/a.mp4"
                                        << "/in/course/a.mp4";
}

// naturalPathLess has to be a strict order, as std::sort requires of its comparator: true one way,
// false the other way, and false for a path against itself.
void TestNaturalOrder::paths()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QVERIFY(naturalPathLess(first, second));
    QVERIFY(!naturalPathLess(second, first));
    QVERIFY(!naturalPathLess(first, first));
}

QTEST_GUILESS_MAIN(TestNaturalOrder)
#include "tst_naturalorder.moc"
