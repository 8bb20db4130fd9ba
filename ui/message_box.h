#pragma once
// The program's message boxes: the toolkit's standard box, made wide enough
// that its caption shows whole in the title bar (the toolkit sizes a box by its
// text alone, so a short text cut a caption such as "error" to "e…r").
#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace mirvo::ui {

// Shows `text` with `caption` modally over `parent` with an OK button;
// returns the box's result.
int message_box(QWidget* parent, const QString& caption, const QString& text,
                QMessageBox::Icon icon = QMessageBox::Information);

// The width a box needs so that `caption` fits its title bar beside the
// window buttons.
int caption_width(const QString& caption);

}  // namespace mirvo::ui
