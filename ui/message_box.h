#pragma once
// The program's one kind of message box, for every window: the toolkit's
// standard box in the program's colours, plain text (a name's markup is shown
// as characters, never read as rich text), buttons in the user's language, and
// wide enough that its caption shows whole in the title bar (the toolkit sizes
// a box by its text alone, so a short text cut a caption such as "error" to
// "e…r").
#include <QLocale>
#include <QMessageBox>
#include <QString>
#include <QWidget>

namespace mirvo::ui {

enum class BoxKind {
  kNotice,  // "提示": an information icon
  kError,   // "错误", a refused sign-in: a warning icon
};

// Shows `text` with `caption` modally over `parent` with an OK button;
// returns the box's result.
int message_box(QWidget* parent, const QString& caption, const QString& text,
                BoxKind kind = BoxKind::kNotice);

// The width a box needs so that `caption` fits its title bar beside the
// window buttons.
int caption_width(const QString& caption);

// Loads the toolkit's own translations (its buttons' "OK", "Cancel", the
// context menus) for `locale`, in place of those loaded before; false when
// none is installed for it.
bool install_translations(const QLocale& locale = QLocale::system());

}  // namespace mirvo::ui
