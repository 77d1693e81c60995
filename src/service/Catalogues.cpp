/*
 * Fetches the account's licence profiles and rights, and keeps each list with its current
 * selection. In both classes load() raises the loading flag, sends the request and returns; the
 * reply is queued to the interface thread, where apply() clears the flag, stores the parsed
 * entries and emits changed() before loadFinished(). A failed load keeps the earlier entries and
 * selection.
 */
#include "Catalogues.h"

#include "Diagnostics.h"
#include "InterfaceThread.h"

#include <QPointer>

namespace korvane {

namespace {

// Both entry types are aggregates of id and name in that order, so one template can build either
// from a parsed item.
template<typename Entry>
QList<Entry> entriesOf(const QString &text)
{
    QList<Entry> entries;
    for (const CatalogueItem &item : parseCatalogue(text))
        entries.append(Entry{item.id, item.name});
    return entries;
}

} // namespace

LicenseProfileCatalogue::LicenseProfileCatalogue(QObject *parent)
    : QObject(parent)
{
}

void LicenseProfileCatalogue::setSelectedLicenseProfile(const std::optional<LicenseProfile> &profile)
{
    m_selected = profile;
    Q_EMIT changed();
}

void LicenseProfileCatalogue::load(const OptionalUser &user)
{
    m_isLoading = true;
    Q_EMIT changed();
    // The result is applied on the interface thread, unless the catalogue
    // has gone away meanwhile.
    QPointer<LicenseProfileCatalogue> self(this);
    listLicenseProfilesAsString(user, [self](OptionalText result) {
        // The pointer is tested inside the queued call, on the thread the catalogue lives on, so
        // it cannot be deleted between test and use.
        queueToInterfaceThread([self, result = std::move(result)] {
            if (self)
                self->apply(result);
        });
    });
}

void LicenseProfileCatalogue::apply(const OptionalText &result)
{
    m_isLoading = false;
    if (!result) {
        writeDiagnostic(QStringLiteral("Failed to obtain License Profile"));
        Q_EMIT changed();
        Q_EMIT loadFinished(false);
        return;
    }
    m_entries = entriesOf<LicenseProfile>(*result);
    // A new list moves the selection to its first entry, whatever was selected before; first()
    // needs a non-empty list.
    if (!m_entries.isEmpty())
        m_selected = m_entries.first();
    Q_EMIT changed();
    Q_EMIT loadFinished(true);
}

RightCatalogue::RightCatalogue(QObject *parent)
    : QObject(parent)
{
}

void RightCatalogue::setSelectedRight(const std::optional<Right> &right)
{
    m_selected = right;
    Q_EMIT changed();
}

void RightCatalogue::load(const OptionalUser &user, const QString &logLocation)
{
    writeDiagnostic(QStringLiteral("Database Path: ") + logLocation);
    // Leaves before the flag is raised, since no reply would come to clear it; no signal is
    // emitted either.
    if (!user)
        return;
    m_isLoading = true;
    Q_EMIT changed();
    QPointer<RightCatalogue> self(this);
    listRightsAsString(user, [self](OptionalText result) {
        queueToInterfaceThread([self, result = std::move(result)] {
            if (self)
                self->apply(result);
        });
    });
}

void RightCatalogue::apply(const OptionalText &result)
{
    m_isLoading = false;
    if (!result) {
        writeDiagnostic(QStringLiteral("Failed to obtain permission list"));
        Q_EMIT changed();
        Q_EMIT loadFinished(false);
        return;
    }
    m_entries = entriesOf<Right>(*result);
    if (!m_entries.isEmpty())
        m_selected = m_entries.first();
    Q_EMIT changed();
    Q_EMIT loadFinished(true);
}

} // namespace korvane
