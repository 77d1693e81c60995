#pragma once

#include "BatchProgress.h"
#include "CatalogueEntry.h"
#include "FileItem.h"
#include "FileList.h"
#include "Packager.h"
#include "ProcessLog.h"
#include "User.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace korvane {

class UserPrompt;
class WorkerThreads;

// How a manual batch ended: its files by status at that moment, and whether
// it was cancelled. A file not started (or stopped before it) is neither
// completed nor failed.
struct BatchSummary
{
    int total = 0;
    int completed = 0;
    int failed = 0;
    int notStarted = 0;
    bool cancelled = false;
};

// The values a manual batch fixes when it starts and hands along.
struct ManualBatch
{
    quint64 generation = 0; // which batch this is; a newer one supersedes it
    QString inputFolder;
    QString outputFolder;
    QString licenseProfileId;
    QString licenseProfileName; // as the catalogue names it, for the history
    QString domain;
    QList<FileItem> items; // a copy taken at the start; updates go by id
    // Whether the output root is the licence profile's folder; unset: as
    // the state says when the service replies. A retry keeps its batch's.
    std::optional<bool> createFolders;
    int jobs = 1;                    // packagers at once
    std::shared_ptr<ProcessLog> log; // where its files are recorded; none: nowhere
};

// The state of manual mode that the batch and the manual screen share, and
// the manual batch itself. Lives on the interface thread; every change of
// `files`, `isProcessing` and `packagerParameter` is made there. The batch's
// worker and the service's reply reach the state only through a hop to the
// interface thread, which the state answers while it lives.
//
// The worker addresses items by id on its own copy of the list: an item that
// a reload removed is skipped and no update lands on another item. Every
// batch has a generation number; a worker whose batch was cancelled never
// resumes, even when a newer batch has started meanwhile.
class ManualEncryptionState : public QObject
{
    Q_OBJECT
public:
    explicit ManualEncryptionState(OptionalUser user = {}, QObject *parent = nullptr);
    // The same, with the packager the batches run (otherwise defaultPackager()).
    ManualEncryptionState(OptionalUser user, std::shared_ptr<const Packager> packager, QObject *parent = nullptr);
    // Stops the running batch before its next file and waits for its worker,
    // which may still be running packagers (a started packager is never
    // interrupted).
    ~ManualEncryptionState() override;

    const OptionalUser &user() const { return m_user; }

    const std::optional<QString> &inputDirectory() const { return m_inputDirectory; }
    void setInputDirectory(const std::optional<QString> &folder) { m_inputDirectory = folder; }
    const std::optional<QString> &outputDirectory() const { return m_outputDirectory; }
    void setOutputDirectory(const std::optional<QString> &folder) { m_outputDirectory = folder; }
    const std::optional<LicenseProfile> &selectedLicenseProfile() const { return m_selectedLicenseProfile; }
    void setSelectedLicenseProfile(const std::optional<LicenseProfile> &profile) { m_selectedLicenseProfile = profile; }
    bool createFolders() const { return m_createFolders.load(); }
    void setCreateFolders(bool on) { m_createFolders.store(on); }
    // How many files a batch has encrypted at once (1 by default, at most
    // PackagerPool::kLargestCapacity), taken when a batch starts. Files start
    // in list order whatever the number.
    int jobs() const { return m_jobs; }
    void setJobs(int jobs);
    // The log whose manual batches get each file a batch ran (completed or
    // failed), from the batch's worker; taken when a batch starts. None by
    // default: nothing is recorded.
    void setProcessLog(std::shared_ptr<ProcessLog> log) { m_log = std::move(log); }
    const std::shared_ptr<ProcessLog> &processLog() const { return m_log; }

    const QList<FileItem> &files() const { return m_files.items(); }
    // Index of the item with `id` in `files`, or -1.
    int indexOf(const QUuid &id) const { return m_files.indexOf(id); }

    bool isProcessing() const;
    bool shouldCancel() const;
    const QString &packagerParameter() const { return m_packagerParameter; }
    const std::optional<QUuid> &selectedFileId() const { return m_selectedFileId; }
    void setSelectedFileId(const std::optional<QUuid> &id) { m_selectedFileId = id; }

    // How far the current (or last) batch has come; progressChanged says when
    // it moves.
    BatchProgress &progress() { return *m_progress; }
    const BatchProgress &progress() const { return *m_progress; }

    // True until the worker of every started batch has ended and every
    // change it handed over has been applied.
    bool hasRunningWorker() const;

    // Rebuilds `files` from `inputDirectory` (nothing when it is absent).
    void loadFiles();

    // Start button: checks the folders and files, marks the state as
    // processing and asks the service for the packager parameter; the rest of
    // the batch runs asynchronously.
    void startEncryption();
    // The Start button: the same, explaining through `prompt` why nothing
    // starts when the output folder is the input folder or lies inside it
    // (startEncryption alone then does nothing either), or when the packager
    // cannot be run (checkPackager).
    void startEncryption(UserPrompt &prompt);
    bool outputInsideInputFolder() const;
    // Whether the batches' packager can be run now; when not, says where it
    // was looked for and how to name it through `prompt` (and the
    // diagnostics). Start, Retry failed and Encrypt again ask it first.
    bool checkPackager(UserPrompt &prompt) const;

    // After a batch that ended with failures, while idle: a batch of only its
    // failed rows, with its licence profile and output root. False when
    // there is nothing to retry.
    bool retryFailed();
    bool canRetryFailed() const;
    // While idle: a batch of the one row, with the chosen profile and
    // folders as Start takes them. False when it cannot start.
    bool encryptAgain(const QUuid &id);

    // Cancel button: asks for confirmation and, when confirmed, cancels: the
    // batch ends at once and starts no further file; the files running then
    // finish, and their outcomes still land. A batch that ends while the
    // question is open withdraws it: nothing is cancelled then.
    void cancelEncryption(UserPrompt &prompt);
    // The close action for the window guard: the batch starts no further
    // file and ends once every running one is back; the returned future is
    // ready once isProcessing is false (or the state has gone).
    std::shared_future<void> requestCancel();
    // Ends the current batch (the one place a batch ends): processing stops
    // and batchFinished says how it ended.
    void finishProcessing();
    void postProcessingStatus();

Q_SIGNALS:
    void rowChanged(int index);
    void filesReplaced();
    void processingChanged(bool isProcessing);
    void packagerParameterChanged();
    void workerFinished();
    // Once per batch, when it ends, however it ends.
    void batchFinished(const korvane::BatchSummary &summary);
    void progressChanged();

private:
    struct Core;
    struct Outcome;
    class BatchRun;

    void replaceFiles(const QList<FileItem> &files);
    void setProcessing(bool on);
    void updateItem(const QUuid &id, const std::function<void(FileItem &)> &change);
    static void resetToPending(FileItem &item);
    void applyOutcome(const QUuid &id, const Outcome &outcome);
    // What a failed file's row says; nothing for one that completed.
    static std::optional<QString> failureMessage(const Outcome &outcome);
    void finishIfCurrent(quint64 generation);
    // On the interface thread once the service has given the packager
    // parameter: the batch goes to a worker thread.
    void startWorker(const ManualBatch &batch, const QString &packagerParameter);
    // On the batch's worker thread: decides and creates the output root;
    // nothing (and the batch ended) when it cannot be made.
    std::optional<QString> prepareOutputRoot(const ManualBatch &batch);
    // The per-file loop, on the batch's worker thread.
    void processFiles(const ManualBatch &batch, const QString &outputRoot, const QString &packagerParameter);
    // Starts `batch` (its folders, profile and items set): the one way a
    // batch begins.
    // A batch of `items` with the folders and profile chosen now.
    ManualBatch batchOfChoices(QList<FileItem> items) const;
    void startBatch(ManualBatch batch);
    // Queues `step` to run on the interface thread with this state, unless
    // the state is being destroyed.
    void queue(std::function<void(ManualEncryptionState &)> step);
    bool isCurrent(quint64 generation) const;
    // Lets every requestCancel wait go.
    void releaseCancelWaits();

    const OptionalUser m_user;
    std::optional<QString> m_inputDirectory;
    std::optional<QString> m_outputDirectory;
    std::optional<LicenseProfile> m_selectedLicenseProfile;
    std::atomic<bool> m_createFolders{true};
    int m_jobs = 1;
    std::shared_ptr<ProcessLog> m_log;
    FileList m_files;
    QList<QUuid> m_batchIds; // the files of the current batch
    ManualBatch m_lastBatch; // the settings of the last batch started (no items)
    bool m_canRetry = false; // the last batch ended with failures
    QString m_packagerParameter;
    std::optional<QUuid> m_selectedFileId;
    bool m_processing = false;
    // The Cancel question while it is open: who asks it, and its title.
    std::optional<std::pair<UserPrompt *, QString>> m_openCancelQuestion;
    // Set when processing ends; present while a requestCancel waits for it.
    std::optional<std::promise<void>> m_processingEnded;
    std::shared_future<void> m_whenProcessingEnds;
    WorkerThreads *m_workers;  // a child
    BatchProgress *m_progress; // a child
    std::shared_ptr<Core> m_core;
};

} // namespace korvane

Q_DECLARE_METATYPE(korvane::BatchSummary)
