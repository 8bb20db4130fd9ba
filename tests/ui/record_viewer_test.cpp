#include "ui/record_viewer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "automation/chat_records.h"
#include "core/text_util.h"
#include "tests/ui/ui_fixture.h"

namespace mirvo::ui {
namespace {

using wechat::HistoryEntry;

// Header colours in the pane: green for the speaker whose name is the record's own, blue for the
// other one.
const QColor kGreen(99, 191, 69), kBlue(59, 134, 235);

class RecordViewerTest : public test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Three records go through the program's own writer and one is written by hand, so the list
    // has four rows. The dates all differ, which makes the sort by time unambiguous.
    write_chat_record(A(u"張誠"),
                      std::vector<HistoryEntry>{
                          {u"運/誠 é ° © 😀", u"2024-01-01 09:00:00", u"張誠"},
                          {u"好的", u"2024-01-02 10:00:00", u"小助手"},
                      },
                      ChatKind::kFriend, "12345");
    write_chat_record(A(u"客户一群"),
                      std::vector<HistoryEntry>{
                          {u"请问发货了吗", u"2024-03-05 08:30:00", u"客户一群"},
                          {u"已经发货", u"2024-03-05 08:31:00", u"小助手"},
                      },
                      ChatKind::kGroup, "12345");
    write_chat_record("alice (work)",
                      std::vector<HistoryEntry>{{u"hi", u"2023-12-31 23:00:00", u"alice (work)"}},
                      ChatKind::kFriend, "12345");
    // A first batch still being written: the header holds the placeholders.
    write_file(folder() + "/PLACEHOLDER.txt", "Bob\r\n1970-12-12\r\n11:21:21\r\n");
  }

  std::string folder() const { return chat_record_folder("12345"); }

  RecordViewer* open() {
    auto* v = new RecordViewer(folder());
    v->show();
    // Waits until the window is really on screen, since the tests go on to click at positions
    // taken from its layout.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(v));
    return v;
  }

  static int row_named(RecordViewer& v, const QString& prefix) {
    // Matches a prefix, because the shown name ends in the file's stem in brackets. The result is
    // -1 when no row fits, which must not be passed to click_row().
    for (int r = 0; r < v.list()->topLevelItemCount(); ++r)
      if (v.list()->topLevelItem(r)->text(RecordViewer::kName).startsWith(prefix)) return r;
    return -1;
  }
  static void click_row(RecordViewer& v, int row) {
    // The rectangle is in viewport coordinates, so the click has to go to the viewport and not to
    // the list itself.
    const QRect rect = v.list()->visualItemRect(v.list()->topLevelItem(row));
    QTest::mouseClick(v.list()->viewport(), Qt::LeftButton, {}, rect.center());
  }
  static QStringList column(RecordViewer& v, int c) {
    QStringList out;
    for (int r = 0; r < v.list()->topLevelItemCount(); ++r)
      out << v.list()->topLevelItem(r)->text(c);
    return out;
  }
  // The colour of the pane's text run that holds `line`.
  static QColor colour_of(RecordViewer& v, const QString& line) {
    // A fragment ends where the format changes or the block ends, so `line` must lie within one
    // colour. Line breaks inside a block are stored as U+2028, so a search text with LF would not
    // be found.
    for (QTextBlock b = v.text()->document()->begin(); b.isValid(); b = b.next())
      for (auto f = b.begin(); !f.atEnd(); ++f)
        if (f.fragment().text().contains(line))
          return f.fragment().charFormat().foreground().color();
    // Records a failure but does not stop the test; the invalid colour returned then fails the
    // caller's comparison as well.
    ADD_FAILURE() << "no line " << line.toStdString();
    return {};
  }

  using Runs = std::vector<std::pair<QColor, QString>>;
  // Appends `text` in `colour`, joined to the last run when that has its colour.
  static void join(Runs& runs, const QColor& colour, const QString& text) {
    // Merging neighbours of equal colour hides how the pane happens to split its text, so the
    // expected and the shown runs can be compared one to one.
    if (!runs.empty() && runs.back().first == colour)
      runs.back().second += text;
    else
      runs.emplace_back(colour, text);
  }
  // The pane's text as runs of one colour, every break as LF.
  static Runs runs_of(RecordViewer& v) {
    Runs runs;
    for (QTextBlock b = v.text()->document()->begin(); b.isValid(); b = b.next()) {
      for (auto f = b.begin(); !f.atEnd(); ++f)
        join(runs, f.fragment().charFormat().foreground().color(),
             f.fragment().text().replace(QChar::LineSeparator, u'\n'));
      // A block's end counts as a line break, except after the last block. "a" and "b" give "a\nb"
      // whether they share a block or stand in two.
      if (b.next().isValid() && !runs.empty()) runs.back().second += u'\n';
    }
    return runs;
  }
};

TEST_F(RecordViewerTest, OpensWithOneRowPerFile) {
  RecordViewer* v = open();
  EXPECT_EQ(v->windowTitle(), QStringLiteral("Mirvo客服助手-聊天记录窗口"));
  // The window is 200 lower than the work area and starts 100 below its top, leaving 100 free at
  // either end. On a work area 1920 wide its left edge is at (1920 - 1067) / 2 = 426.
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(v->size(), QSize(1067, work.height() - 200));
  EXPECT_EQ(v->pos(), QPoint(work.x() + (work.width() - 1067) / 2, work.y() + 100));
  // The list and the pane share the space below a 69 pixel banner: 300 + 767 = 1067, the full
  // width.
  EXPECT_EQ(v->list()->geometry(), QRect(0, 69, 300, v->height() - 69));
  EXPECT_EQ(v->text()->geometry(), QRect(300, 69, 767, v->height() - 69));
  EXPECT_EQ(v->list()->columnWidth(0), 160);
  EXPECT_EQ(v->list()->headerItem()->text(1), QStringLiteral("时间"));

  // The stem of a record's file is the hash of the nickname, with "group_" in front for groups.
  const QString friend_stem = QString::fromStdString(nickname_hash(A(u"張誠")));
  const QString group_stem = "group_" + QString::fromStdString(nickname_hash(A(u"客户一群")));
  const std::vector<std::pair<QString, QString>> rows = {
      {"張誠(" + friend_stem + ")", "2024-01-0210:00:00"},
      {"客户一群(" + group_stem + ")", "2024-03-0508:31:00"},
      {"Bob(PLACEHOLDER)", "1970-12-1211:21:21"},
  };
  // The fourth row is the record of "alice (work)", which the table above leaves out.
  ASSERT_EQ(v->list()->topLevelItemCount(), 4);
  for (const auto& [name, time] : rows) {
    const int r = row_named(*v, name);
    ASSERT_GE(r, 0) << name.toStdString();
    EXPECT_EQ(v->list()->topLevelItem(r)->text(RecordViewer::kName), name);
    EXPECT_EQ(v->list()->topLevelItem(r)->text(RecordViewer::kTime), time);
  }

  // A folder that does not exist gives an empty list and no error.
  auto* empty = new RecordViewer(dir() + "no-such-account");
  EXPECT_EQ(empty->list()->topLevelItemCount(), 0);

  // The account number comes from the login answer: one that climbs out of
  // the program's folder (here back into this one) names no folder.
  const std::filesystem::path own = std::filesystem::path(folder()).parent_path().filename();
  auto* outside = new RecordViewer(chat_record_folder("../" + own.string() + "/12345"));
  EXPECT_EQ(outside->list()->topLevelItemCount(), 0);
}

// The date line stands in the middle of the pane whatever face is installed:
// the pad counts the face's own spaces (a narrow one has 3.7 px spaces).
TEST_F(RecordViewerTest, DateLineIsCentredForEachFace) {
  RecordViewer* v = open();
  // Before a row is chosen none looks chosen, even with the keyboard in the list.
  v->list()->setFocus();
  QApplication::processEvents();
  const QImage rows = v->list()->viewport()->grab().toImage();
  int orange = 0;
  for (int y = 0; y < rows.height(); ++y)
    for (int x = 0; x < rows.width(); ++x) {
      const QColor c(rows.pixel(x, y));
      orange += c.red() > c.blue() + 60 && c.red() > c.green();
    }
  EXPECT_EQ(orange, 0);
  const QString faces[] = {QStringLiteral("AR PL UMing CN"), QStringLiteral("DejaVu Sans")};
  for (const QString& face : faces) {
    SCOPED_TRACE(face.toStdString());
    QFont f(face);
    f.setPointSize(10);
    v->text()->document()->setDefaultFont(f);
    click_row(*v, row_named(*v, QStringLiteral("客户一群")));
    QApplication::processEvents();
    const QImage pane = v->text()->viewport()->grab().toImage();
    // The first text line: the date. Its ink, left to right.
    const int line = QFontMetrics(f).lineSpacing() + 8;
    int left = pane.width(), right = -1;
    for (int y = 0; y < line; ++y)
      for (int x = 0; x < pane.width(); ++x)
        if (QColor(pane.pixel(x, y)).lightness() < 160) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
    ASSERT_LT(left, right);
    const double space = QFontMetricsF(f).horizontalAdvance(QLatin1Char(' '));
    EXPECT_NEAR((left + right) / 2.0, pane.width() / 2.0, space + 2)
        << "ink from " << left << " to " << right << " in " << pane.width();
  }
  test::screenshot(*v, "record_viewer_centred");
}

TEST_F(RecordViewerTest, RowClickRendersTheConversation) {
  RecordViewer* v = open();
  click_row(*v, row_named(*v, QStringLiteral("客户一群")));
  // The number of spaces is taken from the viewer, so the expected text does not depend on the
  // font's width.
  const QString pad(v->pad(), u' ');
  EXPECT_GT(v->pad(), 20);  // the pane is 767 px wide
  // The date line appears once for both messages of that day. Each message is a header line and
  // its text, followed by an empty line.
  EXPECT_EQ(v->text()->toPlainText(), pad +
                                          " 2024-03-05 \n\n客户一群 (08:30:00)\n请问发货了吗\n\n" +
                                          "小助手 (08:31:00)\n已经发货\n\n");
  EXPECT_EQ(colour_of(*v, QStringLiteral("客户一群 (08:30:00)")), kGreen);
  EXPECT_EQ(colour_of(*v, QStringLiteral("小助手 (08:31:00)")), kBlue);
  EXPECT_EQ(colour_of(*v, QStringLiteral("已经发货")), QColor(Qt::black));
  EXPECT_EQ(v->text()->document()->begin().begin().fragment().charFormat().fontPointSize(), 10);

  // Two days, two padded date lines; the text survives the code page.
  click_row(*v, row_named(*v, QStringLiteral("張誠")));
  const QString shown = v->text()->toPlainText();
  EXPECT_TRUE(shown.startsWith(pad + " 2024-01-01 \n\n")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("\n\n" + pad + " 2024-01-02 \n\n")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("運/誠 é ° © 😀")));
  test::screenshot(*v, "record_viewer");

  // The row names its file itself; brackets in the nickname do not matter.
  click_row(*v, row_named(*v, QStringLiteral("alice (work)")));
  EXPECT_TRUE(v->text()->toPlainText().endsWith("alice (work) (23:00:00)\nhi\n\n"));
}

// A record of some hundred kilobytes goes into the pane over several turns of
// the event loop; another row or the window's end stops that half way.
TEST_F(RecordViewerTest, LongRecordFillsInPiecesAndGivesWayToAnother) {
  // 60 days of 100 messages make 6000 messages.
  const int days = 60, per_day = 100;
  const QString message = QStringLiteral("運/誠 é ° © 😀");
  std::string bytes = A(u"張誠") + "\r\n2024-06-30\r\n18:00:00\r\n";
  std::vector<std::pair<std::string, QString>> dates;  // as written, as shown
  for (int d = 0; d < days; ++d) {
    // 28 days to a month keep every date valid: day index 59 gives month 1 + 59 / 28 = 3 and day 1
    // + 59 % 28 = 4, so 2024-03-04.
    const QString date = QStringLiteral("2024-%1-%2")
                             .arg(1 + d / 28, 2, 10, QChar(u'0'))
                             .arg(1 + d % 28, 2, 10, QChar(u'0'));
    // A day opens with its date between @[@ and @]@, and each message stands between #[# and #]#.
    // The speakers alternate, starting with the record's own name, and the seconds are left
    // unpadded here and in the expected text.
    bytes += "\r\n@[@ " + date.toStdString() + " @]@\r\n";
    for (int e = 0; e < per_day; ++e)
      bytes += "#[#" + A(e % 2 ? u"小助手" : u"張誠") + " (10:00:" + std::to_string(e % 60) +
               ")\r\n" + A(message.toStdU16String()) + "#]#\r\n\r\n";
  }
  write_file(folder() + "/LONG.txt", bytes);

  RecordViewer* v = open();
  const QString pad(v->pad(), u' ');
  Runs expected;
  for (int d = 0; d < days; ++d) {
    // A date is black like the message before it, so from the second day on it joins that run.
    // That leaves 1 + 60 * 200 = 12001 runs.
    join(expected, Qt::black,
         pad + QStringLiteral(" 2024-%1-%2 \n\n")
                   .arg(1 + d / 28, 2, 10, QChar(u'0'))
                   .arg(1 + d % 28, 2, 10, QChar(u'0')));
    for (int e = 0; e < per_day; ++e) {
      join(expected, e % 2 ? kBlue : kGreen,
           (e % 2 ? QStringLiteral("小助手") : QStringLiteral("張誠")) +
               QStringLiteral(" (10:00:%1)\n").arg(e % 60));
      join(expected, Qt::black, message + "\n\n");
    }
  }

  const int long_row = row_named(*v, QStringLiteral("張誠(LONG)"));
  click_row(*v, long_row);
  // The click itself puts in the first piece, so the start of the text is already there while the
  // rest is pending.
  EXPECT_TRUE(v->filling());
  EXPECT_TRUE(v->text()->toPlainText().startsWith(pad + " 2024-01-01 \n\n"));
  ASSERT_TRUE(test::wait_until([&] { return !v->filling(); }));
  const Runs shown = runs_of(*v);
  // Has to stop the test on a mismatch, because the loop below uses the same index for both
  // vectors.
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i] != expected[i]) {
      ADD_FAILURE() << "run " << i << ": " << shown[i].second.toStdString() << " in "
                    << shown[i].first.name().toStdString();
      // One wrong run is enough to report; a shift would otherwise repeat the failure thousands of
      // times.
      break;
    }
  // A paragraph per day and per 50 messages, the last one empty.
  EXPECT_EQ(v->text()->document()->blockCount(), days + days * per_day / 50 + 1);

  // Another row while the fill runs: only the second file is shown.
  click_row(*v, long_row);
  ASSERT_TRUE(v->filling());
  click_row(*v, row_named(*v, QStringLiteral("alice (work)")));
  EXPECT_FALSE(v->filling());
  // Gives a piece that might still be queued the chance to run; the exact comparison would then
  // show the extra text.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(v->text()->toPlainText(), pad + " 2023-12-31 \n\nalice (work) (23:00:00)\nhi\n\n");

  // The window's end stops it too.
  click_row(*v, long_row);
  // The window is closed but not deleted, so its state can still be read. The part already filled
  // in must be gone as well.
  QTest::keyClick(v, Qt::Key_Escape);
  EXPECT_FALSE(v->filling());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(v->text()->document()->isEmpty());
}

TEST_F(RecordViewerTest, HeaderClicksSortCaseInsensitivelyAndReverse) {
  RecordViewer* v = open();
  QHeaderView* header = v->list()->header();
  auto click_header = [&](int section) {
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
  };
  const QStringList by_time = {"1970-12-1211:21:21", "2023-12-3123:00:00", "2024-01-0210:00:00",
                               "2024-03-0508:31:00"};
  click_header(RecordViewer::kTime);
  EXPECT_EQ(column(*v, RecordViewer::kTime), by_time);
  click_header(RecordViewer::kTime);
  QStringList reversed(by_time.rbegin(), by_time.rend());
  EXPECT_EQ(column(*v, RecordViewer::kTime), reversed);

  // Another column sorts ascending, in pinyin order (ke before zhang) and
  // then the Latin names, "alice" before "Bob" only without case.
  click_header(RecordViewer::kName);
  const QStringList names = column(*v, RecordViewer::kName);
  EXPECT_TRUE(names[0].startsWith("客户一群") && names[1].startsWith("張誠") &&
              names[2].startsWith("alice") && names[3].startsWith("Bob"))
      << names.join(',').toStdString();
  click_header(RecordViewer::kName);
  EXPECT_TRUE(column(*v, RecordViewer::kName)[1].startsWith("alice"));

  // At start column 0 counts as sorted ascending: a first click on it reverses.
  auto* fresh = new RecordViewer(folder());
  fresh->sort_by(RecordViewer::kName);
  EXPECT_TRUE(column(*fresh, RecordViewer::kName)[0].startsWith(QStringLiteral("Bob")));
}

TEST_F(RecordViewerTest, RowColoursWithoutSelectionHighlight) {
  RecordViewer* v = open();
  const int focused = row_named(*v, QStringLiteral("Bob"));
  click_row(*v, focused);
  const QImage shot = v->list()->viewport()->grab().toImage();
  // Text is smoothed into the background: its pixels are told by their hue
  // (orange, or a grey darker than the background), not by an exact colour.
  auto count = [&](int row, const std::function<bool(QColor)>& is) {
    const QRect rect = v->list()->visualItemRect(v->list()->topLevelItem(row));
    int n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
      for (int x = rect.left(); x <= rect.right(); ++x) n += is(QColor(shot.pixel(x, y)));
    return std::pair(n, rect.width() * rect.height());
  };
  const auto background = [](QColor c) { return c == QColor(246, 246, 246); };
  const auto orange = [](QColor c) { return c.red() > c.blue() + 60 && c.red() > c.green(); };
  const auto grey = [](QColor c) {
    return std::abs(c.red() - c.blue()) < 12 && std::abs(c.red() - c.green()) < 12 &&
           c.lightness() < 200;
  };
  const int other = focused == 0 ? 1 : 0;
  const auto [focused_bg, focused_area] = count(focused, background);
  EXPECT_GT(focused_bg, focused_area / 2);  // no highlight over the selected row
  EXPECT_GT(count(focused, orange).first, 0);
  EXPECT_EQ(count(focused, grey).first, 0);
  EXPECT_GT(count(other, grey).first, 0);
  EXPECT_EQ(count(other, orange).first, 0);
}

TEST_F(RecordViewerTest, CloseAreaAndEscEndTheWindow) {
  RecordViewer* v = open();
  const QPoint start = v->pos();
  // The first click lies on the corner of the area and the second on its lower edge alone; neither
  // may close the window.
  test::click(*v, QPoint(1040, 10));  // the area's bounds are open
  test::click(*v, QPoint(1050, 24));
  EXPECT_TRUE(v->isVisible());
  // A drag on the banner moves the window.
  QTest::mousePress(v, Qt::LeftButton, {}, QPoint(500, 30));
  // The event carries the held left button and a global position worked out before the window
  // moves. From (500, 30) to (540, 50) is a shift of (40, 20).
  QMouseEvent move(QEvent::MouseMove, QPointF(540, 50), v->mapToGlobal(QPointF(540, 50)),
                   Qt::NoButton, Qt::LeftButton, {});
  QApplication::sendEvent(v, &move);
  // The same local point now lies further along on the screen, since the window has moved. The
  // check below shows that the release adds no second shift.
  QTest::mouseRelease(v, Qt::LeftButton, {}, QPoint(540, 50));
  EXPECT_EQ(v->pos(), start + QPoint(40, 20));

  test::click(*v, QPoint(1055, 12));
  EXPECT_FALSE(v->isVisible());
  EXPECT_EQ(v->result(), QDialog::Rejected);
  EXPECT_EQ(v->list()->topLevelItemCount(), 0);  // released with the window

  // exec() runs until Esc, wherever the focus is.
  auto* modal = new RecordViewer(folder());
  // Queued before exec(), which blocks: the zero timer fires once the dialog's own event loop
  // runs. The key goes to the focused list and not to the dialog, so Esc has to work from there
  // too.
  QTimer::singleShot(0, modal, [modal] {
    modal->list()->setFocus();
    QTest::keyClick(modal->list(), Qt::Key_Escape);
  });
  EXPECT_EQ(modal->exec(), QDialog::Rejected);
  EXPECT_FALSE(modal->isVisible());
}

}  // namespace
}  // namespace mirvo::ui
