/*
 * Asks and informs the user through modal message boxes and a save dialog. The two confirming
 * questions build their box with confirmationBox and run it in ask, which lists it as open for as
 * long as it is shown. That list lets withdrawConfirmation close a question by its title from code
 * that runs while the box is waiting.
 */
#include "MessageBoxPrompt.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace korvane {

namespace {

// Messages may carry file and catalogue names from outside: every text of a
// box is shown as it is, never as markup. The informative text has a label
// of its own, which setTextFormat leaves as it was.
void showAsPlainText(QMessageBox &box)
{
    box.setTextFormat(Qt::PlainText);
    for (QLabel *label : box.findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
}

} // namespace

MessageBoxPrompt::MessageBoxPrompt(QWidget *parent)
    : m_parent(parent)
{
}

// The window title is the application name; the given title becomes the main text and the message
// the smaller text below it. The object names set here are how askToConfirmStop and ask find the
// buttons again.
std::unique_ptr<QMessageBox> MessageBoxPrompt::confirmationBox(QWidget *parent, const QString &title,
                                                               const QString &message, const QString &confirmText,
                                                               const QString &cancelText)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, QCoreApplication::applicationName(), title,
                                             QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    // Has to follow setInformativeText, since the label for that text exists only once the text is
    // set.
    showAsPlainText(*box);
    // Both buttons take the same role, so that no platform button layout
    // swaps them: the confirming button comes first, as given.
    QPushButton *confirm = box->addButton(confirmText, QMessageBox::ActionRole);
    QPushButton *cancel = box->addButton(cancelText, QMessageBox::ActionRole);
    confirm->setObjectName(QStringLiteral("confirmButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(confirm);
    // Escape, or closing the box, counts as the cancelling button.
    box->setEscapeButton(cancel);
    return box;
}

std::unique_ptr<QMessageBox> MessageBoxPrompt::informationBox(QWidget *parent, const QString &title,
                                                              const QString &message, const QString &okText)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QCoreApplication::applicationName(), title,
                                             QMessageBox::NoButton, parent);
    box->setInformativeText(message);
    showAsPlainText(*box);
    QPushButton *ok = box->addButton(okText, QMessageBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    box->setDefaultButton(ok);
    // The single button serves both Enter and Escape, so the box can be dismissed either way.
    box->setEscapeButton(ok);
    return box;
}

bool MessageBoxPrompt::askToConfirm(const QString &title, const QString &message, const QString &confirmText,
                                    const QString &cancelText)
{
    return ask(confirmationBox(m_parent, title, message, confirmText, cancelText), title);
}

bool MessageBoxPrompt::askToConfirmStop(const QString &title, const QString &message, const QString &stopText,
                                        const QString &keepText)
{
    auto box = confirmationBox(m_parent, title, message, stopText, keepText);
    // Moves the default from the confirming button to the other one, so that pressing Enter by
    // reflex keeps the work running.
    box->setDefaultButton(box->findChild<QPushButton *>(QStringLiteral("cancelButton")));
    return ask(std::move(box), title);
}

bool MessageBoxPrompt::ask(std::unique_ptr<QMessageBox> box, const QString &title)
{
    // Listed before exec, which blocks in an event loop of its own; withdrawConfirmation can be
    // called from there.
    m_open.append({QPointer<QMessageBox>(box.get()), title});
    box->exec();
    // Removed by address, not by title, because two open questions may carry the same title.
    m_open.removeIf([&box](const auto &open) { return open.first == box.get(); });
    // A withdrawn box closes with no button clicked: declined.
    return box->clickedButton() == box->findChild<QPushButton *>(QStringLiteral("confirmButton"));
}

void MessageBoxPrompt::withdrawConfirmation(const QString &title)
{
    // Closes every open box with this title. done only ends the box's event loop; the entry is
    // removed later in ask, once exec has returned, so the list does not change during this loop.
    for (const auto &[box, boxTitle] : std::as_const(m_open)) {
        if (box && boxTitle == title)
            box->done(QDialog::Rejected);
    }
}

void MessageBoxPrompt::inform(const QString &title, const QString &message, const QString &okText)
{
    // Not entered in the open list, so withdrawConfirmation does not reach it.
    informationBox(m_parent, title, message, okText)->exec();
}

} // namespace korvane

namespace korvane {

std::optional<QString> MessageBoxPrompt::askForSavePath(const QString &title, const QString &suggestedPath,
                                                        const QString &filter)
{
    const QString path = QFileDialog::getSaveFileName(m_parent, title, suggestedPath, filter);
    // An empty path means the dialog was cancelled; the caller gets no value instead of an empty
    // file name.
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace korvane
