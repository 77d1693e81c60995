#pragma once

#include <QString>

#include <optional>

namespace korvane {

// The alerts that the screen states need, answered by the desktop screen with
// modal message boxes and by tests and the headless front end directly.
class UserPrompt
{
public:
    virtual ~UserPrompt() = default;

    // A modal warning with two buttons in this order; true when the first
    // (confirming) button was chosen.
    virtual bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                              const QString &cancelText) = 0;

    // The same question where the confirming button stops work that runs:
    // the default button (Return) is the other one, which keeps it going.
    virtual bool askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                                  const QString &keepText) = 0;

    // A confirmation titled `title` that is open now no longer applies (what
    // it asks about has ended): it closes as if declined. Nothing happens
    // when none is open.
    virtual void withdrawConfirmation(const QString &title) = 0;

    // A modal informational alert with one button.
    virtual void inform(const QString &title, const QString &message, const QString &okText) = 0;

    // A file-save question: the path chosen, or nothing when cancelled.
    // `suggestedPath` is where it starts; `filter` as "CSV files (*.csv)".
    virtual std::optional<QString> askForSavePath(const QString &title, const QString &suggestedPath,
                                                  const QString &filter) = 0;
};

} // namespace korvane
