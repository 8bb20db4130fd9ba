#include "ui/skin.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QTest>
#include <string_view>

#include "tests/ui/ui_fixture.h"
#include "ui/layouts.h"

namespace mirvo::ui::test {
namespace {

using SkinTest = UiTest;

TEST_F(SkinTest, EveryPictureLoadsAtItsSize) {
  const struct {
    int id, w, h;
  } pictures[] = {
      {pic::kSignIn, 359, 313},
      {pic::kQrLogin, 359, 313},
      {pic::kProgressLogging, 232, 54},
      {pic::kProgressConnect, 232, 54},
      {pic::kProgressTimeout, 232, 54},
      {pic::kMain, 1067, 730},
      {pic::kTabSelected, 93, 30},
      {pic::kTabNormal, 93, 30},
      {pic::kResume, 41, 69},
      {pic::kSend, 359, 246},
      {pic::kRecordBanner, 1067, 69},
      {pic::kExitConfirm, 359, 246},
      {pic::kBehaviourSettings, 359, 313},
      {pic::kWorkingHours, 359, 313},
      {pic::kSwitchOff, 48, 26},
  };
  for (const auto& p : pictures) {
    QPixmap pm;
    ASSERT_TRUE(load_png_resource(pm, p.id)) << p.id;
    EXPECT_EQ(pm.size(), QSize(p.w, p.h)) << p.id;
  }
}

TEST_F(SkinTest, MissingPictureFailsAndDropsTheEarlierOne) {
  QPixmap pm;
  ASSERT_TRUE(load_png_resource(pm, pic::kSignIn));
  EXPECT_FALSE(load_png_resource(pm, 999));
  // The pixmap held a valid picture from the first load, so this catches a failure that leaves the
  // old image on show.
  EXPECT_TRUE(pm.isNull());
}

TEST_F(SkinTest, SongtiMapsToAFontWithChineseGlyphs) {
  const QFont f = songti(500, 16);
  EXPECT_EQ(f.pixelSize(), 16);
  const QFontInfo info(f);
  EXPECT_NE(info.family(), QStringLiteral("宋体"));
  const QFontMetrics m(f);
  for (char32_t c : std::u32string_view(U"站点名称客服账号密码登录二维码过期"))
    EXPECT_TRUE(m.inFontUcs4(c)) << static_cast<unsigned>(c);
}

// The designed Song (Ming) face where the set-up installed it, and emoji in
// colour rather than as an empty box.
TEST_F(SkinTest, SongtiIsASongFaceAndEmojiAreInColour) {
  const QFont f = songti(400, 24);
  const QString family = QFontInfo(f).family();
  if (!QFontDatabase::families().contains(QStringLiteral("AR PL UMing CN")))
    GTEST_SKIP() << "fonts-arphic-uming is not installed (scripts/setup-deps.sh installs it)";
  EXPECT_TRUE(family.contains(QStringLiteral("UMing")) || family.contains(QStringLiteral("Serif")))
      << family.toStdString();

  QImage img(64, 40, QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignCenter, QStringLiteral("😄"));
  }
  int coloured = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) coloured += img.pixelColor(x, y).hsvSaturation() > 100;
  EXPECT_GT(coloured, 50) << "the emoji is not drawn in colour";
}

// A skinned window with two overlapping areas, recording what ran.
class Probe : public SkinnedWindow {
 public:
  Probe() : SkinnedWindow("probe", 200, 100, 0, true, Placement::kScreen) {
    add_click(Area{closed(10, 20), closed(10, 20)}, QStringLiteral("closed"),
              [this] { ran.push_back("closed"); });
    add_click(Area{open(10, 40), open(10, 40)}, QStringLiteral("open"),
              [this] { ran.push_back("open"); });
  }
  std::vector<std::string> ran;
};

TEST_F(SkinTest, ReleasesPickTheFirstAreaWithTheirBounds) {
  // closed() includes both of its ends and open() neither. (20,20) lies in both areas and goes to
  // the one registered first; (21,21) is left to the open area, which ends at 39, so (40,20) hits
  // nothing. (30,10) misses because y = 10 is the open area's excluded edge.
  const struct {
    QPoint at;
    const char* expect;  // nullptr: nothing
  } cases[] = {
      {{10, 10}, "closed"}, {{20, 20}, "closed"}, {{21, 21}, "open"}, {{39, 39}, "open"},
      {{40, 20}, nullptr},  {{30, 10}, nullptr},  {{9, 15}, nullptr},
  };
  for (const auto& c : cases) {
    Probe w;
    w.show();
    click(w, c.at);
    if (c.expect) {
      EXPECT_EQ(w.ran, std::vector<std::string>{c.expect}) << c.at.x() << "," << c.at.y();
    } else {
      EXPECT_TRUE(w.ran.empty()) << c.at.x() << "," << c.at.y();
    }
  }
}

TEST_F(SkinTest, DragMovesTheWindowAndTheReleaseStillActs) {
  Probe w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const QPoint start = w.pos();
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(15, 15));
  QTest::mouseMove(&w, QPoint(65, 45));
  // The window moves by the cursor's distance from the press point: 65 - 15 = 50 and 45 - 15 = 30.
  EXPECT_EQ(w.pos(), start + QPoint(50, 30));
  // The cursor moved with the window, so it is released over the same client point.
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(15, 15));
  EXPECT_EQ(w.ran, std::vector<std::string>{"closed"});

  w.set_draggable(false);
  const QPoint moved = w.pos();
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(15, 15));
  QTest::mouseMove(&w, QPoint(65, 45));
  // With dragging off the window stayed put, so the release is given at the point the cursor
  // really reached.
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(65, 45));
  EXPECT_EQ(w.pos(), moved);
}

// The keyboard path of painted areas: Tab reaches each in turn, Space acts,
// and Enter acts only where the window leaves Enter to the focused control.
TEST_F(SkinTest, AreasAreReachedByTabAndActOnSpace) {
  Probe w;
  w.show();
  QApplication::setActiveWindow(&w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  ASSERT_EQ(w.area_controls().size(), 2u);
  SkinArea* first = w.area_controls()[0];
  first->setFocus();
  QTest::keyClick(first, Qt::Key_Space);
  QTest::keyClick(first, Qt::Key_Return);  // a plain window keeps Enter for itself
  EXPECT_EQ(w.ran, std::vector<std::string>{"closed"});
  QTest::keyClick(first, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), w.area_controls()[1]);
  QTest::keyClick(w.area_controls()[1], Qt::Key_Space);
  EXPECT_EQ(w.ran, (std::vector<std::string>{"closed", "open"}));
  // The focus mark is drawn over the picture.
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(shot.pixelColor(12, 20), QColor(234, 138, 0));
}

TEST_F(SkinTest, TheProgramNamesItsDesktopEntryAndIcon) {
  set_desktop_identity();
  EXPECT_EQ(QGuiApplication::desktopFileName(), "mirvo-robot");
  const QIcon icon = QGuiApplication::windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_FALSE(icon.pixmap(64, 64).isNull());
  Probe w;
  EXPECT_EQ(w.windowIcon().cacheKey(), icon.cacheKey());
}

TEST_F(SkinTest, FramelessFixedAndCentred) {
  Probe w;
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(w.minimumSize(), QSize(200, 100));
  EXPECT_EQ(w.maximumSize(), QSize(200, 100));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  // Centring uses the full screen, not the work area: on an 800 by 800 screen the result would be
  // (300, 350).
  EXPECT_EQ(w.pos(), QPoint((screen.width() - 200) / 2, (screen.height() - 100) / 2));
  EXPECT_EQ(w.windowTitle(), "probe");
}

}  // namespace
}  // namespace mirvo::ui::test
