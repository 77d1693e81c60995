#pragma once

#include "CatalogueEntry.h"
#include "ServiceOperations.h"
#include "User.h"

#include <QList>
#include <QObject>

#include <optional>

namespace korvane {

// The licence profile catalogue of the manual screen: loading flag, list and
// selection. Lives on the interface thread; load() returns at once and the
// result is applied there.
class LicenseProfileCatalogue : public QObject
{
    Q_OBJECT
public:
    explicit LicenseProfileCatalogue(QObject *parent = nullptr);

    bool isLoadingLicenseProfiles() const { return m_isLoading; }
    const QList<LicenseProfile> &licenseProfiles() const { return m_entries; }
    const std::optional<LicenseProfile> &selectedLicenseProfile() const { return m_selected; }
    void setSelectedLicenseProfile(const std::optional<LicenseProfile> &profile);

    void load(const OptionalUser &user);

Q_SIGNALS:
    void changed();
    // After a result has been applied; false when there was none.
    void loadFinished(bool succeeded);

private:
    void apply(const OptionalText &result);

    bool m_isLoading = false;
    QList<LicenseProfile> m_entries;
    std::optional<LicenseProfile> m_selected;
};

// The right catalogue of the automatic screen; same rules.
class RightCatalogue : public QObject
{
    Q_OBJECT
public:
    explicit RightCatalogue(QObject *parent = nullptr);

    bool isLoadingRights() const { return m_isLoading; }
    const QList<Right> &rights() const { return m_entries; }
    const std::optional<Right> &selectedRight() const { return m_selected; }
    void setSelectedRight(const std::optional<Right> &right);

    // Writes "Database Path: <logLocation>" first (where the processing log
    // is); without a user nothing is sent.
    void load(const OptionalUser &user, const QString &logLocation);

Q_SIGNALS:
    void changed();
    // After a result has been applied; false when there was none.
    void loadFinished(bool succeeded);

private:
    void apply(const OptionalText &result);

    bool m_isLoading = false;
    QList<Right> m_entries;
    std::optional<Right> m_selected;
};

} // namespace korvane
