#include "SoakRun.h"

#include "AutoEncryptionState.h"
#include "Diagnostics.h"
#include "LicenceServiceDouble.h"
#include "tst_auto_support.h"
#include "tst_manual_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The kind fixes how many events a file gets and which contents are accepted for it. Of 150 files,
// 15 are slow, 15 replacedBefore and 6 replacedAfter (11, 36, 61 and so on).
enum class Kind { plain, slow, replacedBefore, replacedAfter };

// With the default window of 400 ms the pieces are 200 ms apart, so a slow file is complete 1400
// ms after its first piece.
constexpr int kSlowPieces = 8;

// One file of the writer and every content it may end up encrypted with.
struct SoakFile
{
    QString relative;
    Kind kind = Kind::plain;
    // Size of version 1. Version 2 is asked for with 100 bytes more and version 3 with 50 more, so
    // the versions differ in length too.
    int size = 0;
    QSet<QByteArray> acceptedHashes; // SHA-256 of the contents it may be encrypted with
    // Set by the writer thread when a pause came out too long, and never cleared: every later
    // piece of a slow file then adds its prefix as well.
    bool late = false;
};

// The same arguments always give the same bytes, so contents can be made again when they are
// needed and only their hashes are kept. Version 1 is the first write, 2 replaces a file soon
// after it, 3 replaces it once it is encrypted.
QByteArray contentFor(quint32 seed, int index, int version, int size)
{
    QRandomGenerator generator(seed ^ quint32(index * 7919) ^ quint32(version * 104729));
    QByteArray bytes =
        QByteArray("soak file ") + QByteArray::number(index) + " version " + QByteArray::number(version) + "\n";
    const qsizetype header = bytes.size();
    // A size below the header's length keeps the whole header, so index and version can be read in
    // the result.
    bytes.resize(std::max<qsizetype>(size, header));
    for (qsizetype i = header; i < bytes.size(); ++i)
        bytes[i] = char('a' + generator.bounded(26));
    return bytes;
}

QByteArray sha(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The default mode truncates an existing file; Append is for the later pieces of a slow file. A
// short write counts as a failure.
bool writeAll(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

// Replaces `path` at once, as a program that saves a new version does.
bool replaceAtomically(const QString &path, const QByteArray &bytes)
{
    // The temporary file lies in the target's own folder, because rename replaces in one step only
    // within a file system. A reader of the path sees the old content or the new one, never a
    // part.
    const QString temporary =
        QFileInfo(path).dir().filePath(u'.' + QFileInfo(path).fileName() + QStringLiteral(".new"));
    return writeAll(temporary, bytes)
           && ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

// Reads the number from a line such as "VmRSS:   20480 kB", which gives 20480. A field that is
// absent gives 0.
qint64 statusField(const QByteArray &status, const QByteArray &name)
{
    for (const QByteArray &line : status.split('\n')) {
        // The colon belongs to the comparison, so that a name does not match a longer one that
        // starts with it.
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The writer: a schedule of writes, replayed on a thread of its own.
class Writer
{
public:
    // Plans everything before the thread exists: names, kinds, sizes, accepted hashes and event
    // times. The random generator only chooses sizes, so equal settings give the same plan.
    Writer(const SoakSettings &settings, QString watched)
        : m_settings(settings)
        , m_watched(std::move(watched))
    {
        const qint64 window = settings.stabilityWindow.count();
        const qint64 spread = settings.writeDuration.count();
        QRandomGenerator generator(settings.seed);
        static const QStringList extensions = {"mp4", "mp3", "webm", "html", "js", "css", "png", "jpg", "pdf"};
        for (int i = 0; i < settings.files; ++i) {
            SoakFile file;
            // Needs at least one folder. File 7 of 5 folders becomes "3_Product 3/file 7.jpg", and
            // file 12 "3_Product 3/season 1/file 12.html". runSoak builds the same folder names
            // again for its checks, so both places must change together.
            const int folder = i % settings.folders + 1;
            file.relative = QStringLiteral("%1_Product %1/").arg(folder) + (i % 3 == 0 ? "season 1/" : "")
                            + QStringLiteral("file %1.%2").arg(i).arg(extensions.at(i % extensions.size()));
            // Sizes run from 1024 to 65535 bytes.
            file.size = 1024 + int(generator.bounded(63 * 1024));
            file.kind = i % 10 == 3    ? Kind::slow
                        : i % 10 == 7  ? Kind::replacedBefore
                        : i % 25 == 11 ? Kind::replacedAfter
                                       : Kind::plain;
            // Spreads the first writes evenly: with 150 files over 20000 ms, file 75 starts at
            // 10000 ms.
            const qint64 at = spread * i / std::max(1, settings.files);
            const QByteArray content = contentFor(settings.seed, i, 1, file.size);
            switch (file.kind) {
            case Kind::plain:
            case Kind::replacedAfter:
                file.acceptedHashes.insert(sha(content));
                m_events.push_back({at, i, 0});
                break;
            case Kind::slow:
                // Pieces half a stability window apart: the file grows
                // across more than one pass and never looks stable meanwhile.
                for (int piece = 0; piece < kSlowPieces; ++piece)
                    m_events.push_back({at + piece * window / 2, i, piece});
                file.acceptedHashes.insert(sha(content));
                break;
            case Kind::replacedBefore:
                m_events.push_back({at, i, 0});
                // A quarter of the window (100 ms by default) after the first write, before
                // version 1 can have been unchanged for a whole window. Hence only version 2 is
                // accepted, unless run() finds that it came late.
                m_events.push_back({at + window / 4, i, 1});
                file.acceptedHashes.insert(sha(contentFor(settings.seed, i, 2, file.size + 100)));
                break;
            }
            m_files.push_back(file);
        }
        // Slow files overlap the files after them, so the events must be ordered by time. The sort
        // is stable so that steps of one file with equal times, as with a very short window, stay
        // in their order.
        std::stable_sort(m_events.begin(), m_events.end(),
                         [](const Event &a, const Event &b) { return a.atMs < b.atMs; });
    }
    // Destroying a std::thread that is still joinable ends the program, and the thread uses this
    // object's members, so every way out has to wait for it.
    ~Writer() { join(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    // May be called again after the thread has ended; runSoak joins by hand and the destructor
    // then finds nothing to do.
    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool finished() const { return m_finished.load(); }
    QString error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

    // The files replaced after their encryption get a new version.
    bool replaceEncryptedOnes()
    {
        // Runs on the caller's thread, after the encryption of these files. Version 3 is in no
        // file's accepted hashes, so encrypting one again would show as wrong content as well as
        // an extra packager run.
        for (int i = 0; i < int(m_files.size()); ++i) {
            if (m_files[i].kind != Kind::replacedAfter)
                continue;
            if (!replaceAtomically(path(i), contentFor(m_settings.seed, i, 3, m_files[i].size + 50)))
                return false;
        }
        return true;
    }

    // Not locked: run() changes the hashes and the late flag. Read those only before start() or
    // after join().
    std::vector<SoakFile> &files() { return m_files; }
    // Usable from both threads, since the relative path does not change after the constructor.
    QString path(int index) const { return m_watched + u'/' + m_files[size_t(index)].relative; }
    int lateWrites() const { return m_lateWrites.load(); }

private:
    struct Event
    {
        qint64 atMs;
        int file;
        int step; // piece of a slow file, or version step of a replaced one
    };

    void fail(const QString &what)
    {
        // Keeps the first message only; the writer goes on after a failure, and later ones may
        // follow from it.
        std::lock_guard lock(m_mutex);
        if (m_error.isEmpty())
            m_error = what;
    }

    void run()
    {
        // Event times count from this one start, so a delay does not push the whole schedule back.
        // After a delay, overdue events run at once, one behind the other.
        const Clock::time_point start = Clock::now();
        // When each file's latest write began. Only steps above 0 read it, and step 0 of the same
        // file has always set it by then.
        std::vector<Clock::time_point> last(m_files.size());
        const auto window = m_settings.stabilityWindow;
        for (const Event &event : m_events) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(event.atMs));
            SoakFile &file = m_files[size_t(event.file)];
            const QString target = path(event.file);
            const Clock::time_point now = Clock::now();
            // A slow file is late after a full window and a replaced one after half: with 400 ms,
            // a pause of 400 ms instead of the planned 200, or of 200 instead of 100. On a busy
            // machine the watcher may then rightly encrypt the earlier content, which must not
            // count as an error.
            if (event.step > 0 && now - last[size_t(event.file)] >= window / (file.kind == Kind::slow ? 1 : 2)) {
                // Late enough that a pass may have judged the file stable meanwhile.
                file.late = true;
                ++m_lateWrites;
            }
            last[size_t(event.file)] = now;
            bool ok = true;
            if (event.step == 0)
                QDir().mkpath(QFileInfo(target).absolutePath());
            switch (file.kind) {
            case Kind::plain:
            case Kind::replacedAfter:
                ok = writeAll(target, contentFor(m_settings.seed, event.file, 1, file.size));
                break;
            case Kind::slow: {
                const QByteArray content = contentFor(m_settings.seed, event.file, 1, file.size);
                // Rounded up, so that eight pieces cover the whole content: 20001 bytes give seven
                // pieces of 2501 and a last one of 2494.
                const qsizetype piece = (content.size() + kSlowPieces - 1) / kSlowPieces;
                ok = writeAll(target, content.mid(event.step * piece, piece),
                              event.step == 0 ? QIODevice::WriteOnly : QIODevice::Append);
                // The prefix is what the file held during the pause, before this piece: at step 3
                // with pieces of 2501 bytes, the first 7503.
                if (file.late) // a prefix may have been encrypted
                    file.acceptedHashes.insert(sha(content.left((event.step) * piece)));
                break;
            }
            case Kind::replacedBefore:
                if (event.step == 0) {
                    ok = writeAll(target, contentFor(m_settings.seed, event.file, 1, file.size));
                } else {
                    // Version 1 was in place during the long pause, so it joins version 2 as an
                    // accepted content.
                    if (file.late)
                        file.acceptedHashes.insert(sha(contentFor(m_settings.seed, event.file, 1, file.size)));
                    ok = replaceAtomically(target, contentFor(m_settings.seed, event.file, 2, file.size + 100));
                }
                break;
            }
            if (!ok)
                fail(QStringLiteral("the writer could not write ") + target);
        }
        // Comes after the last write, failed or not, so whoever sees it set knows that no further
        // write follows from this thread.
        m_finished.store(true);
    }

    const SoakSettings m_settings;
    const QString m_watched;
    std::vector<SoakFile> m_files;
    std::vector<Event> m_events;
    std::thread m_thread;
    // Polled by the sampling timer on the interface thread while the writer runs, hence atomic.
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_lateWrites{0};
    // Guards m_error only; mutable so that the const error() can lock it.
    mutable std::mutex m_mutex;
    QString m_error;
};

// The input path of every packager run in the stand-in's record file.
QHash<QString, int> recordedRuns(const QString &recordFile, int *total)
{
    // Counts runs by input path. A run is a line of eight fields parted by spaces; others, such as
    // the empty end of the file, are skipped. The path is base64 inside hex, so spaces in file
    // names cannot split a field.
    QHash<QString, int> runs;
    *total = 0;
    for (const QByteArray &line : readFile(recordFile).split('\n')) {
        const QList<QByteArray> arguments = line.split(' ');
        if (arguments.size() != 8)
            continue;
        ++*total;
        ++runs[QString::fromUtf8(QByteArray::fromBase64(QByteArray::fromHex(arguments.at(5))))];
    }
    return runs;
}

// The first column of the first row, read as the tool's passes write.
int countOf(const QString &databasePath, const QString &sql)
{
    // Opened read-only, so a missing database is not created. A failure gives -1, which no caller
    // can take for a real count and which never reaches the warm-up mark.
    sqlite3 *db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // Waits up to ten seconds for a lock, as the watcher may be writing at the same moment.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int(statement, 0);
        // The statement must go before the connection, which refuses to close while one is open.
        // Both calls accept a null pointer, and a failed open can still leave a handle to close.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

} // namespace

// Divides by the files recorded after the first quarter: of 150 files, 37 are warm-up and 113
// count. Growth of 452 kB would give 4 kB per file.
double SoakReport::kbPerFileAfterWarmUp() const
{
    const int added = files - files / 4;
    return added > 0 ? double(rssAllRecordedKb - rssAfterWarmUpKb) / double(added) : 0.0;
}

QStringList SoakReport::summary() const
{
    auto mb = [](qint64 kb) { return QString::number(double(kb) / 1024.0, 'f', 1) + QStringLiteral(" MB"); };
    QStringList lines;
    lines << QStringLiteral("files written: %1 in %2 sub-folders (%3 in pieces, %4 replaced while being judged, "
                            "%5 replaced after encryption); late writer pauses: %6")
                 .arg(files)
                 .arg(folders)
                 .arg(slowFiles)
                 .arg(replacedBefore)
                 .arg(replacedAfter)
                 .arg(lateWrites);
    lines << QStringLiteral("packager runs: %1; records: %2; folder mappings: %3; profiles made on the service: %4; "
                            "watch passes: %5; failure lines: %6; time: %7 s")
                 .arg(packagerRuns)
                 .arg(records)
                 .arg(mappings)
                 .arg(profiles)
                 .arg(passes)
                 .arg(failureLines)
                 .arg(seconds, 0, 'f', 1);
    lines << QStringLiteral("memory while files arrive: VmRSS %1 after warm-up (a quarter of the files "
                            "recorded), %2 when the last was recorded, peak %3: %4 kB per file added "
                            "(the file list)")
                 .arg(mb(rssAfterWarmUpKb), mb(rssAllRecordedKb), mb(rssPeakAfterWarmUpKb))
                 .arg(kbPerFileAfterWarmUp(), 0, 'f', 2);
    // With fewer than three steady samples both ends stay 0, and the ratio is printed as 0 instead
    // of being divided.
    lines << QStringLiteral("memory in steady state (%1 passes with nothing new): VmRSS %2 -> %3 (growth %4 kB, "
                            "ratio %5); at the end %6, VmHWM %7")
                 .arg(steadyPasses)
                 .arg(mb(rssSteadyStartKb), mb(rssSteadyEndKb))
                 .arg(rssSteadyEndKb - rssSteadyStartKb)
                 .arg(rssSteadyStartKb ? double(rssSteadyEndKb) / double(rssSteadyStartKb) : 0.0, 0, 'f', 3)
                 .arg(mb(rssEndKb), mb(hwmEndKb));
    lines << (passed() ? QStringLiteral("result: passed") : QStringLiteral("result: FAILED"));
    for (const QString &problem : problems)
        lines << QStringLiteral("  problem: ") + problem;
    return lines;
}

SoakReport runSoak(const SoakSettings &settings)
{
    SoakReport report;
    report.files = settings.files;
    report.folders = settings.folders;
    QElapsedTimer elapsed;
    elapsed.start();

    // Declared before the writer and the state, and so removed after both are gone.
    QTemporaryDir work;
    const QString watched = work.filePath(QStringLiteral("watched"));
    const QString output = work.filePath(QStringLiteral("out"));
    const QString database = work.filePath(QStringLiteral("FileProcessLogDB.db"));
    const QString record = work.filePath(QStringLiteral("record"));
    QDir().mkpath(watched);
    QDir().mkpath(output);

    // Only the local double: the service addresses point at 127.0.0.1.
    DoubleAccount account;
    // The same right is selected on the state below; the checks expect it to be attached once per
    // sub-folder.
    account.rights = {{QStringLiteral("5"), QStringLiteral("Standard")}};
    LicenceServiceDouble service(account);
    QString error;
    if (!service.start(0, &error)) {
        report.problems << QStringLiteral("the licence-service double did not start: ") + error;
        return report;
    }
    service.applyToEnvironment();
    ScopedEnvironment recordRuns("KORVANE_STANDIN_RECORD", QFile::encodeName(record));

    // Comes after the early return above, so that path has nothing to restore; the end of the
    // function turns the output on again.
    setDiagnosticsToStandardOutput(false);
    DiagnosticCapture capture;
    Writer writer(settings, watched);
    for (const SoakFile &file : writer.files()) {
        report.slowFiles += file.kind == Kind::slow;
        report.replacedBefore += file.kind == Kind::replacedBefore;
        report.replacedAfter += file.kind == Kind::replacedAfter;
    }

    const User user{account.email, account.authString, false, account.accountId};
    // Held in an optional so that it can be ended by hand before the service stops.
    std::optional<AutoEncryptionState> state(std::in_place, user, openProcessLog(database));
    state->prepareDatabase();
    state->setWatchDirectory(watched);
    state->setOutputDirectory(output);
    state->setSelectedRight(Right{QStringLiteral("5"), QStringLiteral("Standard")});
    state->settings().setLookInterval(settings.watchInterval);
    state->setStabilityWindow(settings.stabilityWindow);

    QEventLoop loop;
    // Index of the first sample with a quarter of the files recorded (37 of 150); -1 until then.
    int warmedUpAt = -1;
    // Captured by reference in sample(), so changing it labels the samples that follow.
    int phase = 1;
    // Takes one measurement and empties the diagnostic capture. Each captured line is counted
    // once, so a last call is needed after the stop to pick up what came since the previous tick.
    auto sample = [&] {
        MemorySample s;
        s.phase = phase;
        s.seconds = double(elapsed.elapsed()) / 1000.0;
        s.recorded = countOf(database, QStringLiteral("SELECT COUNT(*) FROM File_Process_Details"));
        // Covers this process only; the memory of packager processes is not in these figures.
        const QByteArray status = readFile(QStringLiteral("/proc/self/status"));
        s.rssKb = statusField(status, "VmRSS");
        s.hwmKb = statusField(status, "VmHWM");
        for (const QString &line : capture.lines())
            report.failureLines += line.startsWith(QStringLiteral("❌"));
        capture.clear(); // the capture must not grow with the soak
        report.samples << s;
        if (warmedUpAt < 0 && s.recorded >= settings.files / 4)
            warmedUpAt = int(report.samples.size()) - 1;
        if (settings.progress)
            QTextStream(stderr) << QStringLiteral("  %1 s: %2 of %3 files recorded, VmRSS %4 kB, VmHWM %5 kB\n")
                                       .arg(s.seconds, 0, 'f', 0)
                                       .arg(s.recorded)
                                       .arg(settings.files)
                                       .arg(s.rssKb)
                                       .arg(s.hwmKb);
        return s;
    };

    // Phase 1: watching while the writer adds the files, until all are
    // recorded. Memory is sampled every second through all phases.
    QTimer sampler;
    sampler.setInterval(1000);
    Clock::time_point writerDone{};
    bool timedOut = false;
    // Only phase 1 can end the loop from here, and only once the writer has finished; later ticks
    // just take samples.
    QObject::connect(&sampler, &QTimer::timeout, &loop, [&] {
        const MemorySample s = sample();
        if (phase != 1 || !writer.finished())
            return;
        // The default time point means "not seen yet". The settle timeout thus counts from the
        // first tick that finds the writer finished, up to about a second after it did.
        if (writerDone == Clock::time_point{})
            writerDone = Clock::now();
        if (s.recorded >= settings.files) {
            loop.quit();
        } else if (Clock::now() - writerDone > settings.settleTimeout) {
            timedOut = true;
            loop.quit();
        }
    });
    writer.start();
    state->startWatching();
    sampler.start();
    loop.exec();
    // From here on the files' hashes and late flags can be read without a lock.
    writer.join();
    if (!writer.error().isEmpty())
        report.problems << writer.error();
    if (timedOut)
        report.problems << QStringLiteral("not every file was encrypted in time: %1 of %2 recorded")
                               .arg(report.samples.last().recorded)
                               .arg(settings.files);

    // This is the sample of the tick that ended the loop. After a timeout it is merely the latest
    // one, with files still unrecorded.
    report.rssAllRecordedKb = report.samples.last().rssKb;

    // Phase 2: files replaced after their encryption are never encrypted
    // again, and passes with nothing new to do leave the memory as it is.
    phase = 2;
    // The baseline for the check that replaced files cause no new runs; it must be read before
    // they are replaced.
    int runsBefore = 0;
    recordedRuns(record, &runsBefore);
    if (!writer.replaceEncryptedOnes())
        report.problems << QStringLiteral("the writer could not replace the encrypted files");
    const quint64 passesBefore = state->startedPassCount();
    // Long enough for several passes and stability windows: by default the longer of 10000 and
    // 4200 ms, plus 1500, so 11500 ms and about eleven samples.
    QTimer::singleShot(std::max(10 * settings.watchInterval, 3 * (settings.watchInterval + settings.stabilityWindow))
                           + std::chrono::milliseconds(1500),
                       &loop, &QEventLoop::quit);
    loop.exec();
    report.steadyPasses = int(state->startedPassCount() - passesBefore);

    // Stop, as closing the window does, and wait for the pass to end.
    const std::shared_future<void> stopped = state->stopWatchingForClose();
    // Polls instead of waiting on the future, which would block this thread's event loop while the
    // stop is still in progress. The sampler runs on meanwhile, and its samples still count as
    // phase 2.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !state->isProcessing()
            && !state->hasRunningWorker())
            loop.quit();
    });
    poll.start();
    loop.exec();
    sampler.stop();
    // Delivers what is still queued before the state is examined.
    QCoreApplication::processEvents();
    // Keeps the last sample out of the steady-state figures.
    phase = 3;
    const MemorySample last = sample();

    // What the soak left.
    report.passes = int(state->startedPassCount());
    QHash<QString, int> runs = recordedRuns(record, &report.packagerRuns);
    if (report.packagerRuns != runsBefore)
        report.problems << QStringLiteral("%1 packager runs after the encrypted files were replaced")
                               .arg(report.packagerRuns - runsBefore);
    report.records = countOf(database, QStringLiteral("SELECT COUNT(*) FROM File_Process_Details"));
    report.mappings = countOf(database, QStringLiteral("SELECT COUNT(*) FROM Folder_License_Map"));
    report.profiles = int(service.createdProfiles().size());
    if (report.records != settings.files)
        report.problems << QStringLiteral("%1 records for %2 files").arg(report.records).arg(settings.files);
    // A failed query gives -1 and is reported here too, since only 0 passes.
    if (countOf(database, QStringLiteral("SELECT COUNT(*) FROM (SELECT file_path FROM File_Process_Details "
                                         "GROUP BY file_path HAVING COUNT(*) > 1)"))
        != 0)
        report.problems << QStringLiteral("a file is recorded more than once");
    // Both counts are needed: five rows for five folders could still name one folder twice and
    // leave another out, which the distinct count of 4 would show.
    if (report.mappings != settings.folders
        || countOf(database, QStringLiteral("SELECT COUNT(DISTINCT folder_path) FROM Folder_License_Map"))
               != settings.folders)
        report.problems
            << QStringLiteral("%1 folder mappings for %2 sub-folders").arg(report.mappings).arg(settings.folders);
    QHash<QString, int> profilesByName;
    for (const CreatedProfile &profile : service.createdProfiles())
        ++profilesByName[profile.name];
    // Needs at least as many files as folders, because sub-folder n gets its first file from index
    // n - 1; with fewer, the folders never made would be reported.
    for (int folder = 1; folder <= settings.folders; ++folder) {
        const QString name = QStringLiteral("%1_Product %1").arg(folder);
        if (profilesByName.value(name) != 1)
            report.problems
                << QStringLiteral("sub-folder %1 got %2 licence profiles").arg(name).arg(profilesByName.value(name));
    }
    if (report.profiles != settings.folders)
        report.problems
            << QStringLiteral("%1 licence profiles for %2 sub-folders").arg(report.profiles).arg(settings.folders);
    if (service.rightAttachments().size() != settings.folders)
        report.problems << QStringLiteral("the right was attached %1 times").arg(service.rightAttachments().size());
    if (report.failureLines != 0)
        report.problems << QStringLiteral("%1 failure lines on standard output").arg(report.failureLines);

    // Holds pointers to the list's items, so the state must live and its list stay unchanged until
    // the loop over the files is done. No events are processed in between.
    QHash<QString, const FileItem *> items;
    for (const FileItem &item : state->files())
        items.insert(item.inputPath, &item);
    // The map's size shows two items with one path, the list's own size shows extra items.
    if (items.size() != settings.files || state->files().size() != settings.files)
        report.problems
            << QStringLiteral("the list holds %1 items for %2 files").arg(state->files().size()).arg(settings.files);
    QHash<QString, QString> licenseByFolder;
    for (const QStringList &row :
         sqlRows(database, QStringLiteral("SELECT folder_name, license_id FROM Folder_License_Map")))
        licenseByFolder.insert(row.value(0), row.value(1));
    int wrongContent = 0, notCompleted = 0, notOnce = 0;
    for (int i = 0; i < settings.files; ++i) {
        const SoakFile &file = writer.files()[size_t(i)];
        const QString path = writer.path(i);
        if (runs.value(path) != 1)
            ++notOnce;
        const FileItem *item = items.value(path);
        // A file not completed has no output to judge, so it is not counted as wrong content too;
        // the check for exactly one run has already been made.
        if (!item || item->status != FileStatus::completed) {
            ++notCompleted;
            continue;
        }
        // The licence belongs to the top sub-folder: "3_Product 3/season 1/file 12.html" looks up
        // "3_Product 3".
        const QString license = licenseByFolder.value(file.relative.section(u'/', 0, 0));
        // Decrypts with the parameter of the folder's own licence, so an output made with another
        // folder's licence should not match. A failed decryption counts as wrong content.
        const auto plain = decryptWithStandin(LicenceServiceDouble::encryptedParamFor(license), item->outputPath);
        if (!plain || !file.acceptedHashes.contains(sha(*plain)))
            ++wrongContent;
    }
    if (notOnce)
        report.problems << QStringLiteral("%1 files were not encrypted exactly once").arg(notOnce);
    if (notCompleted)
        report.problems << QStringLiteral("%1 files are not shown as completed").arg(notCompleted);
    if (wrongContent)
        report.problems << QStringLiteral("%1 encrypted files do not hold their file's content").arg(wrongContent);
    report.lateWrites = writer.lateWrites();

    // Memory after warm-up: the first quarter of the files recorded.
    if (warmedUpAt < 0)
        warmedUpAt = int(report.samples.size()) - 1;
    report.rssAfterWarmUpKb = report.samples.at(warmedUpAt).rssKb;
    // The highest sampled value, not the kernel's high-water mark, which would include the time
    // before warm-up.
    for (qsizetype i = warmedUpAt; i < report.samples.size(); ++i)
        report.rssPeakAfterWarmUpKb = std::max(report.rssPeakAfterWarmUpKb, report.samples.at(i).rssKb);
    report.rssEndKb = last.rssKb;
    report.hwmEndKb = last.hwmKb;
    // The steady state, from its second sample on (the first may still see
    // the last pass of phase 1 end).
    QList<qint64> steady;
    for (const MemorySample &s : std::as_const(report.samples)) {
        if (s.phase == 2)
            steady << s.rssKb;
    }
    // Three samples at least, so that the start (the second) and the end are different ones.
    // Otherwise both stay 0 and the growth check passes.
    if (steady.size() >= 3) {
        report.rssSteadyStartKb = steady.at(1);
        report.rssSteadyEndKb = steady.last();
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator holds freed memory back (quarantine, shadow),
    // so resident memory says nothing about our own growth there.
    const bool memoryMeaningful = false;
#else
    // Switches off the two memory checks only; the figures still appear in the summary.
    const bool memoryMeaningful = true;
#endif
    // Allows 1 MB of growth over the whole steady phase.
    if (memoryMeaningful && report.rssSteadyEndKb - report.rssSteadyStartKb > 1024)
        report.problems << QStringLiteral("memory grew by %1 kB over %2 passes with nothing new to do")
                               .arg(report.rssSteadyEndKb - report.rssSteadyStartKb)
                               .arg(report.steadyPasses);
    // With 113 files after warm-up, more than 1808 kB in all is reported.
    if (memoryMeaningful && report.kbPerFileAfterWarmUp() > 16.0)
        report.problems
            << QStringLiteral("memory grew by %1 kB per file added").arg(report.kbPerFileAfterWarmUp(), 0, 'f', 1);
    report.seconds = double(elapsed.elapsed()) / 1000.0;

    // The state goes before the service it was set up to use, and diagnostics return to standard
    // output only after both have ended.
    state.reset();
    service.stop();
    setDiagnosticsToStandardOutput(true);
    return report;
}

} // namespace korvane::testing
