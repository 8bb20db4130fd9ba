#pragma once
// Picture ids and the fixed geometry of the skinned windows. The windows test
// clicks against these areas and the picture generator (resources/) draws each
// button, glyph and blank area inside them, so both stay in step.
namespace mirvo::ui {

// An inclusive range of pixel coordinates. Every bound form of the windows'
// click areas maps to one: closed(a, b) is a ≤ v ≤ b, open(a, b) is a < v < b.
struct Span {
  int lo;
  int hi;
  constexpr bool has(int v) const { return v >= lo && v <= hi; }
  constexpr int size() const { return hi - lo + 1; }
};
constexpr Span closed(int lo, int hi) { return {lo, hi}; }
constexpr Span open(int lo, int hi) { return {lo + 1, hi - 1}; }

struct Area {
  Span x;
  Span y;
  constexpr bool contains(int px, int py) const { return x.has(px) && y.has(py); }
};

struct Box {
  int x, y, w, h;
};

// Skin pictures (PNG resources by id).
namespace pic {
constexpr int kSignIn = 167;             // 359 x 313
constexpr int kQrLogin = 168;            // 359 x 313, stretched over 412 x 374
constexpr int kProgressLogging = 149;    // 232 x 54 "正在登录..."
constexpr int kProgressConnect = 151;    // 232 x 54 "正在连接..."
constexpr int kProgressTimeout = 152;    // 232 x 54 "登录超时，请重新登录!"
constexpr int kMain = 193;               // 1067 x 730
constexpr int kTabSelected = 145;        // 93 x 30, the active tab
constexpr int kTabNormal = 146;          // 93 x 30, the other tabs
constexpr int kResume = 148;             // 41 x 69 "继续", drawn at (78, 0) while paused
constexpr int kSend = 137;               // 359 x 246
constexpr int kRecordBanner = 140;       // 1067 x 69
constexpr int kExitConfirm = 158;        // 359 x 246
constexpr int kBehaviourSettings = 171;  // 359 x 313
constexpr int kWorkingHours = 142;       // 359 x 313
constexpr int kSwitchOff = 143;          // 48 x 26, drawn at (69, 50) while the switch is off
}  // namespace pic

namespace sign_in {
constexpr int kWidth = 359, kHeight = 313;
constexpr Box kSite{116, 150, 162, 20};
constexpr Box kAccount{116, 186, 162, 20};
constexpr Box kPassword{116, 230, 162, 10};
constexpr int kVersionX = 280, kVersionY = 100;
constexpr Area kMinimise{closed(304, 327), closed(1, 22)};
constexpr Area kClose{closed(329, 352), closed(1, 22)};
constexpr Area kSignIn{closed(206, 282), closed(260, 282)};
constexpr Area kRegister{closed(139, 197), closed(260, 288)};
}  // namespace sign_in

namespace qr_login {
constexpr int kWidth = 412, kHeight = 374;
constexpr Box kCode{122, 150, 165, 165};
constexpr Box kExpiredText{120, 230, 230, 50};  // (120, 230) to (350, 280)
constexpr Area kMinimise{closed(351, 379), closed(1, 23)};
constexpr Area kClose{closed(382, 410), closed(1, 23)};
}  // namespace qr_login

namespace progress {
constexpr int kWidth = 234, kHeight = 54;
constexpr int kPictureWidth = 232;
}  // namespace progress

namespace main_window {
constexpr int kWidth = 1067, kHeight = 730;
constexpr int kBannerHeight = 69;
constexpr Box kAvatar{18, 14, 48, 48};
constexpr int kResumeX = 78;
constexpr Area kMinimise{closed(1003, 1033), closed(1, 23)};
constexpr Area kClose{closed(1036, 1066), closed(1, 23)};
constexpr Area kPause{closed(66, 124), closed(6, 64)};
constexpr Area kRecords{closed(126, 184), closed(6, 64)};
constexpr Area kSchedule{closed(191, 249), closed(6, 64)};
constexpr Area kSettings{open(250, 310), open(5, 65)};
constexpr Area kHelp{open(310, 370), open(5, 65)};
constexpr Area kTeach{open(375, 435), open(5, 65)};
constexpr Area kSuggest{open(435, 495), open(5, 65)};
constexpr Area kTabFriends{open(4, 94), open(82, 112)};
constexpr Area kTabGroups{open(98, 188), open(82, 112)};
constexpr Area kTabListen{open(192, 282), open(82, 112)};
constexpr Area kTabMass{open(288, 378), open(82, 112)};
constexpr Area kTabRedPacket{open(386, 476), open(79, 109)};
constexpr Box kSearchEdit{700, 82, 120, 20};
constexpr int kListTop = 110;
constexpr Box kList{0, kListTop, 1066, 620};
constexpr Box kSelectAll{490, 88, 60, 20};
constexpr Box kSelectNone{551, 88, 60, 20};
constexpr Box kFind{830, 82, 40, 20};
// Its height ends where the list begins: at (940, 96) the list covered the
// lower part of its glyphs.
constexpr Box kMassProgress{940, kListTop - 20, 120, 20};
// The five drawn tabs: picture 145/146 (93 x 30) at (x, y), caption at
// (caption_x, kTabCaptionY). The first two switch lists, the others open windows.
struct Tab {
  int x, y, caption_x;
};
constexpr int kTabCaptionY = 87;
constexpr Tab kTabs[5] = {
    {3, 82, 18}, {97, 82, 125}, {191, 82, 215}, {287, 82, 311}, {385, 79, 407}};
}  // namespace main_window

namespace send_window {
constexpr int kWidth = 359, kHeight = 246;
constexpr Box kText{12, 49, 335, 150};
constexpr Area kClose{closed(329, 357), closed(1, 27)};
constexpr Area kSend{open(270, 350), {211, 235}};  // 270 < x < 350, 210 < y <= 235
constexpr int kHeadingX = 8, kHeadingY = 10;
}  // namespace send_window

// The image window is a plain dialog with a title bar: only the picture's
// width and the close area of its client are fixed.
namespace image_window {
constexpr int kWidth = 400;
// The height when there is no picture to size the window by.
constexpr int kEmptyHeight = 300;
constexpr Area kClose{closed(329, 357), closed(1, 27)};
}  // namespace image_window

namespace record_viewer {
constexpr int kWidth = 1067, kBannerHeight = 69;
constexpr Area kClose{open(1040, 1070), closed(1, 23)};
// As tall as the work area less this, 100 px below its top, centred across.
constexpr int kWorkAreaMargin = 200, kTop = 100;
// Both panes run from the banner to the bottom edge.
constexpr int kListX = 0, kListWidth = 300;    // 1004
constexpr int kTimeColumnWidth = 140;          // "时间"; "昵称" takes the rest
constexpr int kTextX = 300, kTextWidth = 767;  // 1011
}  // namespace record_viewer

namespace exit_confirm {
constexpr int kWidth = 359, kHeight = 246;
constexpr Area kOk{closed(83, 162), closed(175, 200)};
constexpr Area kCancel{closed(198, 277), closed(175, 200)};
constexpr Area kClose{closed(324, 357), closed(1, 27)};
}  // namespace exit_confirm

namespace behaviour_settings {
constexpr int kWidth = 359, kHeight = 313;
constexpr Area kWelcomeLabel{closed(76, 274), closed(56, 75)};
constexpr Area kAutoSelectLabel{closed(76, 254), closed(124, 143)};
constexpr Area kMentionLabel{closed(76, 254), closed(150, 169)};
constexpr Area kOk{closed(141, 219), closed(253, 279)};
// Each check box sits left of its label, which is drawn in the label's area.
constexpr Box kWelcomeCheck{56, 58, 16, 16};      // 1018
constexpr Box kAutoSelectCheck{56, 126, 16, 16};  // 1017
constexpr Box kMentionCheck{56, 152, 16, 16};     // 1016
// The two welcome texts between the first and the second label, each with its
// caption at kTextLabelX.
constexpr int kTextLabelX = 76;
constexpr Box kFriendText{136, 80, 194, 19};  // 1001 "新增好友"
constexpr Box kGroupText{136, 102, 194, 19};  // 1002 "新入群"
}  // namespace behaviour_settings

namespace working_hours {
constexpr int kWidth = 359, kHeight = 313;
constexpr int kSwitchX = 69, kSwitchY = 50, kSwitchW = 48, kSwitchH = 26;
constexpr Box kStartEdits[3] = {{104, 148, 42, 21}, {178, 148, 42, 21}, {252, 148, 42, 21}};
constexpr Box kStopEdits[3] = {{104, 193, 42, 21}, {178, 193, 42, 21}, {252, 193, 42, 21}};
constexpr Area kSwitch{closed(64, 117), closed(48, 74)};
constexpr Area kOk{closed(122, 206), closed(250, 288)};
constexpr Area kCancel{closed(211, 295), closed(250, 288)};
constexpr Area kClose{closed(330, 358), closed(1, 26)};
}  // namespace working_hours

// The mass-task dialogs: plain dialogs with a title bar.
namespace mass_manager {
constexpr int kWidth = 640, kHeight = 410;
constexpr Box kList{12, 12, 616, 346};  // 1004
constexpr int kStateWidth = 40, kTaskWidth = 2000;
constexpr Box kNew{12, 370, 84, 26};      // 1
constexpr Box kEdit{104, 370, 84, 26};    // 1003
constexpr Box kDelete{196, 370, 84, 26};  // 1005
constexpr Box kEnable{288, 370, 84, 26};  // 1006
constexpr Box kStop{380, 370, 84, 26};    // 1007
constexpr Box kExit{544, 370, 84, 26};    // 2
}  // namespace mass_manager

namespace mass_editor {
constexpr int kWidth = 680, kHeight = 534;
// Hour, minute and second (1003, 1004, 1005), each with its unit after it.
constexpr Box kTime[3] = {{20, 14, 44, 22}, {96, 14, 44, 22}, {172, 14, 44, 22}};
constexpr int kUnitGap = 6, kUnitWidth = 20;
constexpr Box kTextLabel{20, 48, 100, 18};
constexpr Box kText{20, 68, 640, 96};       // 1021
constexpr Box kFriends{20, 176, 318, 306};  // 1010
constexpr Box kGroups{342, 176, 318, 306};  // 1016
constexpr int kColumnWidth = 300;
constexpr Box kSelectAll{20, 496, 84, 26};    // 1006
constexpr Box kSelectNone{112, 496, 84, 26};  // 1007
constexpr Box kOk{484, 496, 84, 26};          // 1
constexpr Box kCancel{576, 496, 84, 26};      // 2
}  // namespace mass_editor

// The listen-rule and red-packet dialogs: plain dialogs with a title bar, so
// only their client sizes and control boxes are fixed here.
namespace listen_manager {
constexpr int kWidth = 640, kHeight = 410;
constexpr Box kNote1{12, 10, 616, 18};
constexpr Box kNote2{12, 30, 616, 18};  // 1018
constexpr Box kList{12, 54, 616, 304};  // 1004
constexpr int kColumnWidth = 2000;
constexpr Box kNew{12, 370, 84, 26};      // 1003
constexpr Box kEdit{104, 370, 84, 26};    // 1008
constexpr Box kDelete{196, 370, 84, 26};  // 1005
constexpr Box kEnable{288, 370, 84, 26};  // 1006
constexpr Box kStop{380, 370, 84, 26};    // 1007
constexpr Box kExit{544, 370, 84, 26};    // 1
}  // namespace listen_manager

namespace listen_editor {
constexpr int kWidth = 700, kHeight = 500;
constexpr Box kStep1{20, 12, 660, 18};      // 1017
constexpr Box kStep2{20, 12, 660, 18};      // 1018, in the place of 1017
constexpr Box kFriends{20, 38, 210, 360};   // 1010
constexpr Box kGroups{245, 38, 210, 360};   // 1016
constexpr Box kMembers{470, 38, 210, 360};  // 1004
constexpr Box kRuleLabel{20, 408, 60, 18};  // 1019
constexpr Box kRuleText{84, 406, 596, 46};  // 1020
constexpr Box kNext{596, 462, 84, 26};      // 1003
}  // namespace listen_editor

namespace redpacket {
constexpr int kWidth = 440, kHeight = 500;
constexpr Box kNote{20, 10, 460, 20};
constexpr Box kGroups{20, 35, 200, 400};    // 1004
constexpr Box kMembers{220, 35, 200, 400};  // 1010
constexpr int kColumnWidth = 200;
constexpr Box kOk{190, 445, 60, 20};  // 1
}  // namespace redpacket

}  // namespace mirvo::ui
