#pragma once

// The dialog interface answered by the test: every question is recorded and
// answered from a queue of answers (an empty queue declines).

#include "UserPrompt.h"

#include <QList>
#include <QString>

namespace korvane::testing {

struct PromptRecord
{
    enum Kind { confirm, inform };
    Kind kind = confirm;
    QString title;
    QString message;
    QStringList buttons;
};

class ScriptedPrompt : public UserPrompt
{
public:
    QList<bool> answers;
    QList<PromptRecord> records;

    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override
    {
        records.append({PromptRecord::confirm, title, message, {confirmText, cancelText}});
        return answers.isEmpty() ? false : answers.takeFirst();
    }

    void inform(const QString &title, const QString &message, const QString &okText) override
    {
        records.append({PromptRecord::inform, title, message, {okText}});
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
