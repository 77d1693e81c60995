#pragma once

// The dialog interface answered by the test: every question is recorded and
// answered from a queue of answers (an empty queue declines).

#include "UserPrompt.h"

#include <QList>
#include <QString>

namespace korvane::testing {

struct PromptRecord
{
    enum Kind { confirm, inform, savePath };
    Kind kind = confirm;
    QString title;
    QString message;
    QStringList buttons;
    // Asked so that Return keeps the work going (the second button).
    bool returnKeepsWorking = false;
};

class ScriptedPrompt : public UserPrompt
{
public:
    QList<bool> answers;
    QList<PromptRecord> records;
    // Answers to file-save questions, in order (none left: cancelled).
    QList<QString> savePaths;
    // The titles of the confirmations withdrawn, in order.
    QStringList withdrawn;

    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        records.append({PromptRecord::confirm, title, message, {confirmText, cancelText}});
        return answers.isEmpty() ? false : answers.takeFirst();
    }

    bool askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                          const QString &keepText) override
    {
        const qsizetype at = records.size();
        const bool answer = askToConfirm(title, message, stopText, keepText);
        records[at].returnKeepsWorking = true;
        return answer;
    }

    // Answers come from the queue at once: nothing is open to be closed.
    void withdrawConfirmation(const QString &title) override { withdrawn.append(title); }

    void inform(const QString &title, const QString &message, const QString &okText) override
    {
        records.append({PromptRecord::inform, title, message, {okText}});
    }

    std::optional<QString> askForSavePath(const QString &title, const QString &suggestedPath,
                                          const QString &filter) override
    {
        records.append({PromptRecord::savePath, title, suggestedPath, {filter}});
        if (savePaths.isEmpty())
            return std::nullopt;
        return savePaths.takeFirst();
    }

    int count(PromptRecord::Kind kind) const
    {
        int n = 0;
        for (const PromptRecord &r : records)
            n += r.kind == kind;
        return n;
    }
};

} // namespace korvane::testing
