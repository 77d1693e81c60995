#pragma once

// What the manual batch tests share: a licence-service double for the whole
// program, a scratch input and output folder per test, the stand-in's run
// record, a scripted cancel dialogue and a recorder of the posted status.

#include "ConfirmingPrompt.h"
#include "Diagnostics.h"
#include "LicenceServiceDouble.h"
#include "ManualEncryptionState.h"
#include "NotificationCenter.h"
#include "UserPrompt.h"
#include "tst_manual_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace korvane::testing {

constexpr int kWaitMs = 60000;

// Every ProcessingStatusChanged value posted while it lives.
class StatusRecorder : public QObject
{
public:
    StatusRecorder()
    {
        NotificationCenter::instance().addObserver(kProcessingStatusChanged, this, [this](const QVariantMap &info) {
            keys << info.keys();
            values << info.value(QStringLiteral("isProcessing")).toBool();
        });
    }
    QList<bool> values;
    QList<QStringList> keys;
};

inline QList<FileStatus> statuses(const ManualEncryptionState &state)
{
    QList<FileStatus> out;
    for (const FileItem &item : state.files())
        out << item.status;
    return out;
}

inline int recordedRunCount(const QString &recordFile)
{
    return int(readFile(recordFile).count('\n'));
}

// The test classes call setUpTestCase and setUp from their initTestCase and
// init.
class ManualBatchFixture
{
protected:
    void setUpTestCase()
    {
        setDiagnosticsToStandardOutput(false);
        DoubleAccount account;
        account.profiles = {{"7", "Basic"}, {"12", "Premium"}};
        m_user = User{account.email, account.authString, false, account.accountId};
        m_double = std::make_unique<LicenceServiceDouble>(account);
        QString error;
        QVERIFY2(m_double->start(0, &error), qPrintable(error));
        m_double->applyToEnvironment();
    }

    void setUp()
    {
        m_double->clearScripts();
        m_double->clearRequests();
        m_work = std::make_unique<QTemporaryDir>();
        QVERIFY(m_work->isValid());
        QVERIFY(QDir().mkpath(output()));
        m_record.reset();
        m_record = std::make_unique<ScopedEnvironment>("KORVANE_STANDIN_RECORD", QFile::encodeName(record()));
    }

    // Runs `start` (which must start a batch) and waits for the batch's end;
    // its summary.
    BatchSummary runAndWait(ManualEncryptionState &state, const std::function<bool()> &start)
    {
        QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);
        if (!start())
            return BatchSummary{-1};
        if (!QTest::qWaitFor([&] { return !state.isProcessing() && !state.hasRunningWorker(); }, kWaitMs)
            || ended.size() != 1)
            return BatchSummary{-2};
        return ended.first().first().value<BatchSummary>();
    }

    // Creates the files (relative paths) below a fresh input folder and
    // returns a state with folders, profile and the loaded list.
    std::unique_ptr<ManualEncryptionState> makeState(const QStringList &files, const QString &profileId = "7",
                                                     std::shared_ptr<const Packager> packager = defaultPackager())
    {
        QDir().mkpath(input());
        for (const QString &file : files)
            writeFile(input() + u'/' + file, "content of " + file.toUtf8());
        auto state = std::make_unique<ManualEncryptionState>(m_user, std::move(packager));
        state->setInputDirectory(input());
        state->setOutputDirectory(output());
        state->setSelectedLicenseProfile(LicenseProfile{profileId, "Basic"});
        state->loadFiles();
        return state;
    }

    void startAndWait(ManualEncryptionState &state)
    {
        QSignalSpy ended(&state, &ManualEncryptionState::batchFinished);
        const bool starts = state.inputDirectory() && state.outputDirectory() && !state.files().isEmpty();
        QList<QUuid> batchIds;
        for (const FileItem &item : state.files())
            batchIds << item.id;
        state.startEncryption();
        QTRY_VERIFY_WITH_TIMEOUT(!state.isProcessing() && !state.hasRunningWorker(), kWaitMs);
        // However it went, a batch that started ends once, and its summary counts
        // its files as they stand at its end (one a reload removed as not done).
        QCOMPARE(ended.size(), starts ? 1 : 0);
        if (!starts)
            return;
        const auto summary = ended.first().first().value<BatchSummary>();
        QList<FileStatus> now;
        for (const QUuid &id : std::as_const(batchIds)) {
            const int index = state.indexOf(id);
            now << (index < 0 ? FileStatus::pending : state.files().at(index).status);
        }
        QCOMPARE(summary.total, int(batchIds.size()));
        QCOMPARE(summary.completed, int(now.count(FileStatus::completed)));
        QCOMPARE(summary.failed, int(now.count(FileStatus::failed)));
        QCOMPARE(summary.notStarted, summary.total - summary.completed - summary.failed);
        QVERIFY(!summary.cancelled);
    }

    QString input() const { return m_work->filePath("clips"); }
    QString output() const { return m_work->filePath("out"); }
    QString record() const { return m_work->filePath("record"); }

    std::unique_ptr<LicenceServiceDouble> m_double;
    std::unique_ptr<QTemporaryDir> m_work;
    std::unique_ptr<ScopedEnvironment> m_record;
    User m_user;
};

} // namespace korvane::testing
