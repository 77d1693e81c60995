#pragma once

#include "UserPrompt.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QWidget>

#include <memory>

class QMessageBox;

namespace korvane {

// The desktop's answer to the screen states' questions: modal message boxes
// over the main window, a warning for a question and an information box for
// a notice. The message text is the box's main text, the informative text
// below it; the buttons keep the order they are given in.
class MessageBoxPrompt : public UserPrompt
{
public:
    explicit MessageBoxPrompt(QWidget *parent = nullptr);

    bool askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                      const QString &cancelText) override;
    bool askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                          const QString &keepText) override;
    void withdrawConfirmation(const QString &title) override;
    void inform(const QString &title, const QString &message, const QString &okText) override;
    std::optional<QString> askForSavePath(const QString &title, const QString &suggestedPath,
                                          const QString &filter) override;

    // The boxes as they are shown, for the pictures of the documentation.
    static std::unique_ptr<QMessageBox> confirmationBox(QWidget *parent, const QString &title, const QString &message,
                                                        const QString &confirmText, const QString &cancelText);
    static std::unique_ptr<QMessageBox> informationBox(QWidget *parent, const QString &title, const QString &message,
                                                       const QString &okText);

private:
    bool ask(std::unique_ptr<QMessageBox> box, const QString &title);

    QPointer<QWidget> m_parent;
    // The confirmations open now, innermost last, with their titles.
    QList<QPair<QPointer<QMessageBox>, QString>> m_open;
};

} // namespace korvane
