/*
 * Turns inotify events on a folder tree into the scope of each pass: the whole tree, or just the
 * product folders that were named or still have files waiting. readEvents collects names in
 * m_named, beginPass takes them along with the waiting products that are due, watchFolder adds
 * watches as the pass walks, and endPass records what must be looked at again. Narrow scopes start
 * after a completed whole look with the file system checked. Once giveUp has stored a reason,
 * nothing here clears it and every scope stays whole. One mutex guards the state these calls
 * share.
 */
#include "FolderEvents.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace korvane {

namespace {

// Created files are not looked at: their writer's close, or the move that
// brings in a finished copy, follows. Folders are: new ones are watched.
constexpr uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ONLYDIR;

QString limitReason()
{
    return QStringLiteral("the limit of inotify watches is reached (fs.inotify.max_user_watches)");
}

} // namespace

FolderEvents::FolderEvents(QString watchFolder, std::chrono::milliseconds wholeLookInterval,
                           qsizetype largestWatchCount)
    : m_watchFolder(std::move(watchFolder))
    , m_wholeLookInterval(wholeLookInterval)
    , m_largestWatchCount(largestWatchCount)
{
    m_descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // With a reason set from the start, readEvents returns at once, watchFolder adds nothing and
    // beginPass keeps every scope whole.
    if (m_descriptor < 0)
        m_lookingReason = QStringLiteral("no inotify instance could be made (fs.inotify.max_user_instances): ")
                          + QString::fromLocal8Bit(std::strerror(errno));
}

FolderEvents::~FolderEvents()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

bool FolderEvents::readEvents()
{
    if (m_descriptor < 0)
        return false;
    bool lookNow = false;
    // Aligned because the records are read in place through an inotify_event pointer; the kernel
    // puts only whole records into a read.
    alignas(struct inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
        const ssize_t length = ::read(m_descriptor, buffer.data(), buffer.size());
        if (length <= 0)
            break; // EAGAIN: nothing more waiting
        QMutexLocker locker(&m_mutex);
        // After giving up, the descriptor stays open and its watches may still report, so it is
        // drained to stop it from staying readable.
        if (m_lookingReason)
            continue; // only emptied
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer.data() + at);
            // Moved on before any of the `continue`s below, so that a skipped event cannot be
            // parsed twice. `len` counts the name with its padding.
            at += ssize_t(sizeof(struct inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                m_wholeWanted = true;
                lookNow = true;
                continue;
            }
            if (event->mask & IN_IGNORED) {
                // The watched folder itself went (removed, unmounted): only a
                // whole look tells whether it is back, and watches it again.
                if (m_folderByWatch.value(event->wd) == m_watchFolder) {
                    m_wholeWanted = true;
                    lookNow = true;
                }
                // This event also follows inotify_rm_watch, so the entries may already be gone
                // through forgetWatchesBelow; removing them again does nothing.
                m_folderByWatch.remove(event->wd);
                m_productsByWatch.remove(event->wd);
                continue;
            }
            const auto folder = m_folderByWatch.constFind(event->wd);
            // An event without a name concerns the watched folder itself, not an entry in it, and
            // there is nothing to look up.
            if (folder == m_folderByWatch.cend() || event->len == 0)
                continue;
            const QString name = QFile::decodeName(event->name);
            const bool isFolder = event->mask & IN_ISDIR;
            if (isFolder && (event->mask & IN_MOVED_FROM)) {
                // Its watches now name a path that is no more; the folder is
                // watched again wherever a look finds it.
                forgetWatchesBelow(*folder + u'/' + name);
                continue;
            }
            const bool arrived =
                (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) || (isFolder && (event->mask & IN_CREATE));
            if (!arrived)
                continue;
            const QSet<QString> products = m_productsByWatch.value(event->wd);
            // The empty product marks the watch on the top folder. There a new folder "A" names
            // the product m_watchFolder/A, while a loose file names nothing and calls for no look.
            if (products.contains(QString())) {
                // In the watched folder itself only folders are products.
                if (isFolder)
                    m_named.insert(m_watchFolder + u'/' + name);
                else
                    continue;
            }
            for (const QString &product : products) {
                if (!product.isEmpty())
                    m_named.insert(product);
            }
            lookNow = true;
        }
    }
    return lookNow;
}

// Called with m_mutex held, as it changes both maps without locking.
void FolderEvents::forgetWatchesBelow(const QString &folder)
{
    // The slash keeps siblings apart: forgetting "/w/A" also drops "/w/A/sub" but leaves "/w/AB"
    // watched.
    const QString below = folder + u'/';
    for (auto watch = m_folderByWatch.begin(); watch != m_folderByWatch.end();) {
        if (*watch == folder || watch->startsWith(below)) {
            ::inotify_rm_watch(m_descriptor, watch.key());
            m_productsByWatch.remove(watch.key());
            watch = m_folderByWatch.erase(watch);
        } else {
            ++watch;
        }
    }
}

void FolderEvents::nameProductOf(const QString &path)
{
    const QString below = m_watchFolder + u'/';
    if (!path.startsWith(below))
        return;
    // The first path section below the watched folder is the product: with "/w" watched,
    // "/w/A/sub/f" gives "A", and "/w/A" is named.
    const QString product = path.mid(below.size()).section(u'/', 0, 0);
    if (product.isEmpty())
        return;
    QMutexLocker locker(&m_mutex);
    m_named.insert(below + product);
}

PassScope FolderEvents::beginPass(TimePoint now, bool wholeNeeded)
{
    QMutexLocker locker(&m_mutex);
    PassScope scope;
    scope.namedByEvents = !m_named.isEmpty();
    const bool wholeDue = !m_lastWhole || now - *m_lastWhole >= m_wholeLookInterval;
    if (m_lookingReason || !m_trusted || m_wholeWanted || wholeNeeded || wholeDue) {
        scope.whole = true;
        // A whole look covers whatever was named. m_waiting is left alone until endPass knows that
        // the pass completed.
        m_named.clear();
        return scope;
    }
    scope.whole = false;
    // Taken and emptied under one lock, so a name that arrives while the pass runs is kept for the
    // next one.
    scope.productFolders = std::exchange(m_named, {});
    for (auto waiting = m_waiting.cbegin(); waiting != m_waiting.cend(); ++waiting) {
        if (waiting.value() <= now)
            scope.productFolders.insert(waiting.key());
    }
    return scope;
}

void FolderEvents::watchFolder(const QByteArray &nativeFolder, const QString &productFolder)
{
    QMutexLocker locker(&m_mutex);
    if (m_lookingReason)
        return;
    const int watch = ::inotify_add_watch(m_descriptor, nativeFolder.constData(), kWatchedEvents);
    if (watch < 0) {
        // A folder gone or not readable meanwhile is the walk's to tell.
        if (errno == ENOSPC)
            giveUp(limitReason());
        return;
    }
    // inotify gives back the same number for a folder it already watches, for example one reached
    // again through a link. Such a folder uses up no more of the limit and keeps its first path,
    // but gains another product below.
    if (!m_folderByWatch.contains(watch)) {
        // Whether the watch is new shows only after adding it, so one too many is taken back: with
        // a limit of 2 and two folders watched, a third is removed and events are given up.
        if (m_largestWatchCount > 0 && m_folderByWatch.size() >= m_largestWatchCount) {
            ::inotify_rm_watch(m_descriptor, watch);
            giveUp(limitReason());
            return;
        }
        m_folderByWatch.insert(watch, QFile::decodeName(nativeFolder));
    }
    m_productsByWatch[watch].insert(productFolder);
}

void FolderEvents::endPass(const PassScope &scope, bool completed, const QSet<QString> &waiting, TimePoint waitingFrom,
                           TimePoint now)
{
    QMutexLocker locker(&m_mutex);
    if (!completed) {
        // What it left undone may have been anything.
        m_wholeWanted = true;
        return;
    }
    if (scope.whole) {
        m_waiting.clear();
        m_lastWhole = now;
        m_wholeWanted = false;
        // Before the file system has been checked, even a completed whole look earns no trust, and
        // the next pass is whole again.
        m_trusted = m_fileSystemChecked && !m_lookingReason;
    } else {
        // Only the products this pass looked at lose their entry; the others keep the time they
        // were given. Those still waiting are put back below with the new time.
        for (const QString &product : scope.productFolders)
            m_waiting.remove(product);
    }
    for (const QString &product : waiting)
        m_waiting.insert(product, waitingFrom);
}

void FolderEvents::fallBackToLooking(const QString &reason)
{
    QMutexLocker locker(&m_mutex);
    giveUp(reason);
}

// Expects m_mutex to be held by the caller; locking here would deadlock, as QMutex is not
// recursive by default. The first reason stays, and later ones are ignored.
void FolderEvents::giveUp(const QString &reason)
{
    if (m_lookingReason)
        return;
    m_lookingReason = reason;
    m_trusted = false;
    // The kernel's watches go with the descriptor, when the last holder lets it go.
    m_folderByWatch.clear();
    m_productsByWatch.clear();
    m_named.clear();
    m_waiting.clear();
}

bool FolderEvents::isFileSystemChecked() const
{
    QMutexLocker locker(&m_mutex);
    return m_fileSystemChecked;
}

std::optional<FolderEvents::MethodChange> FolderEvents::takeMethodChange()
{
    QMutexLocker locker(&m_mutex);
    std::optional<WatchMethod> method;
    if (m_lookingReason)
        method = WatchMethod::looking;
    else if (m_trusted)
        method = WatchMethod::events;
    // Neither given up nor trusted yet means that the method is still undecided, so nothing is
    // reported. Otherwise each method is told once, until it differs from the one told last.
    if (!method || method == m_toldMethod)
        return std::nullopt;
    m_toldMethod = method;
    return MethodChange{*method, m_lookingReason.value_or(QString())};
}

qsizetype FolderEvents::watchCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_folderByWatch.size();
}

} // namespace korvane
