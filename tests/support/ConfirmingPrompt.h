#pragma once

#include "UserPrompt.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace korvane::testing {

// Answers every question the same way, as a test tells it to, and remembers
// what it was shown: for the states' own dialogues (cancel, stop watching).
class ConfirmingPrompt : public UserPrompt
{
public:
    explicit ConfirmingPrompt(bool confirm)
        : m_confirm(confirm)
    {
    }
    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        asked << QStringList{title, message, confirmText, cancelText};
        return m_confirm;
    }
    bool askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                          const QString &keepText) override
    {
        return askToConfirm(title, message, stopText, keepText);
    }
    void withdrawConfirmation(const QString &title) override { withdrawn << title; }
    void inform(const QString &title, const QString &message, const QString &okText) override
    {
        informed << QStringList{title, message, okText};
    }
    std::optional<QString> askForSavePath(const QString &, const QString &, const QString &) override
    {
        return std::nullopt;
    }
    QList<QStringList> asked;
    QList<QStringList> informed;
    QStringList withdrawn;

private:
    bool m_confirm;
};

} // namespace korvane::testing
