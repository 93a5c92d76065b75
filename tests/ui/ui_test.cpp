// The shared dialogs and helpers: dialog-unit geometry, the coloured text,
// message boxes answered by tests, and the waiting dialog.

#include <gtest/gtest.h>
#include <json/json.h>

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include "ColorfulStatic.h"
#include "DialogUnits.h"
#include "LanguageInfoFile.h"
#include "MachineRoot.h"
#include "UiMessageBox.h"
#include "QtSupport.h"
#include "TsLoadingDlg.h"
#include "UiTestSupport.h"

namespace {

// MulDiv is expected to round to the nearest integer, away from zero on halves. So 19·13/8 =
// 30.875 gives 31, 5·3/2 = 7.5 gives 8, and -7.5 gives -8. A zero multiplier or a zero divisor
// gives 0.
TEST(DialogUnitsTest, ConvertWithTheFontsBaseUnits) {
  struct Case {
    int a, b, c, expected;
  } mulDiv[] = {{98, 6, 4, 147}, {19, 13, 8, 31}, {5, 3, 2, 8}, {-5, 3, 2, -8}, {7, 0, 4, 0}, {1, 1, 0, 0}};
  for (const auto& c : mulDiv) EXPECT_EQ(ui::MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;

  // A font whose 52 letters are 338 pixels wide and 13 high: base units 7 x 13.
  const ui::DialogBaseUnits units = ui::DialogBaseUnits::FromAlphabetWidth(338, 13);
  EXPECT_EQ(units.cx(), 7);
  // x and width scale by cx/4, and y and height by cy/8. So 98·7/4 = 171.5 gives 172, 18·13/8 =
  // 29.25 gives 29, 130·7/4 = 227.5 gives 228, and 19·13/8 = 30.875 gives 31. In the second rect,
  // -1·7/4 = -1.75 gives -2.
  EXPECT_EQ(units.ToPixels({98, 18, 130, 19}), (ui::PixelRect{172, 29, 228, 31}));
  EXPECT_EQ(units.ToPixels({-1, 47, 231, 23}), (ui::PixelRect{-2, 76, 404, 37}));
}

// Pixels are points·dpi/72 rounded: 14·96/72 = 18.67 gives 19, 14·192/72 = 37.33 gives 37, and
// 16·120/72 = 26.67 gives 27.
TEST(DialogUnitsTest, PointsBecomePixelsAtTheLogicalResolution) {
  struct Case {
    int points, dpi, pixels;
  } cases[] = {{14, 96, 19}, {11, 96, 15}, {13, 96, 17}, {16, 96, 21}, {14, 192, 37}, {16, 120, 27}};
  for (const auto& c : cases) EXPECT_EQ(ui::PointsToPixels(c.points, c.dpi), c.pixels) << c.points << "@" << c.dpi;
}

TEST(DialogUnitsTest, BaseUnitsFollowTheFont) {
  // Fonts need the single QApplication to exist before they are measured.
  uitest::App();
  const ui::DialogBaseUnits small = ui::BaseUnitsOf(ui::DialogFont(8));
  const ui::DialogBaseUnits large = ui::BaseUnitsOf(ui::DialogFont(16));
  // The bounds are loose because the installed fonts vary between machines; only their growth with
  // size is checked strictly.
  EXPECT_GT(small.cx(), 3);
  EXPECT_GT(small.cy(), 8);
  EXPECT_GT(large.cx(), small.cx());
  EXPECT_GT(large.cy(), small.cy());
}

TEST(ChineseFontTest, AFontForSimplifiedChineseIsInstalled) {
  uitest::App();
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
  // The dialog font draws the Chinese texts with real glyphs.
  const QFontMetrics metrics(ui::DialogFont(9));
  // The four Chinese characters must together be wider than four narrow 'i' advances.
  EXPECT_GT(metrics.horizontalAdvance(QString::fromUtf8("帐号设置")), 4 * metrics.horizontalAdvance('i'));
}

TEST(ColorfulStaticTest, AppearanceInPixelsOrPoints) {
  uitest::App();
  CColorfulStatic text;
  text.SetText("<b>Orra</b> & Co");
  // The colour is in 0x00BBGGRR form. The gray 0x999999 reads the same in either byte order, so
  // 0x0000FF is checked separately.
  text.SetAppearance(-1, 0x999999, 20, true, CColorfulStatic::kDtSingleLine | CColorfulStatic::kDtCenter);
  EXPECT_EQ(text.TextFont().pixelSize(), 20);
  EXPECT_EQ(text.TextFont().weight(), QFont::Bold);
  EXPECT_EQ(text.Text(), "<b>Orra</b> & Co");
  EXPECT_EQ(CColorfulStatic::ToQColor(0x999999), QColor(0x99, 0x99, 0x99));
  EXPECT_EQ(CColorfulStatic::ToQColor(0x0000FF), QColor(0xFF, 0, 0));  // 0x00BBGGRR

  text.SetAppearancePoints(-1, -1, 14, false, CColorfulStatic::kDtSingleLine);
  // Point sizes go through PointsToPixels at the widget's own logical DPI.
  EXPECT_EQ(text.TextFont().pixelSize(), ui::PointsToPixels(14, ui::LogicalDpiY(&text)));
  EXPECT_EQ(text.TextFont().weight(), QFont::Normal);
  // Drawn as it stands: the markup's characters take room of their own.
  CColorfulStatic plain;
  plain.SetAppearancePoints(-1, -1, 14, false, CColorfulStatic::kDtSingleLine);
  plain.SetText("Orra & Co");
  // The text is not rendered as markup, so "<b>" and "</b>" add width.
  EXPECT_GT(text.TextWidth(), plain.TextWidth());
}

TEST(MessageBoxTest, HookAnswersAndSeesTheBox) {
  uitest::App();
  std::vector<ui::MessageBoxRequest> seen;
  // The hook answers instead of a user, and its return value is the box's result. It is cleared
  // right after, before `seen`, which it holds by reference, goes out of scope.
  ui::SetMessageBoxHook([&](const ui::MessageBoxRequest& r) {
    seen.push_back(r);
    return ui::kIdCancel;
  });
  EXPECT_EQ(ui::ShowMessageBox("等待超时", "Tessel日历", ui::kMbIconWarning), ui::kIdCancel);
  ui::SetMessageBoxHook(nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "等待超时");
  EXPECT_EQ(seen[0].caption, "Tessel日历");
  EXPECT_EQ(seen[0].style, ui::kMbIconWarning);
}

TEST(MessageBoxTest, ProgramsStartedByTestsRecordTheirBoxes) {
  uitest::App();
  velotest::MachineRoot root;
  const std::string record = root.path() + "boxes.jsonl";
  // While this variable names a file, each box is appended to it as one JSON line and answered
  // without a user. The test expects Ok for an information box and Yes for a Yes/No box.
  setenv("VELO_MESSAGEBOX_RECORD", record.c_str(), 1);
  EXPECT_EQ(ui::ShowMessageBox("Account setting successful.", "Lumen Calendar", ui::kMbIconInformation), ui::kIdOk);
  EXPECT_EQ(ui::ShowMessageBox("Restart?", "Lumen Calendar", ui::kMbYesNo), ui::kIdYes);
  unsetenv("VELO_MESSAGEBOX_RECORD");
  std::istringstream lines(velotest::Slurp(record));
  std::string line;
  std::vector<Json::Value> boxes;
  while (std::getline(lines, line)) {
    Json::Value v;
    // Every line must parse on its own as a JSON value.
    ASSERT_TRUE(Json::Reader().parse(line, v)) << line;
    boxes.push_back(v);
  }
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0]["text"].asString(), "Account setting successful.");
  EXPECT_EQ(boxes[0]["caption"].asString(), "Lumen Calendar");
  EXPECT_EQ(boxes[0]["style"].asUInt(), ui::kMbIconInformation);
}

// VELO_MESSAGEBOX_LINGER_MS: a recorded box stays on screen that long (so a
// person watching a run can read it) and is then answered as before; without
// it, the box is answered without being shown.
TEST(MessageBoxTest, RecordedBoxLingersOnScreenWhenAsked) {
  uitest::App();
  velotest::MachineRoot root;
  setenv("VELO_MESSAGEBOX_RECORD", (root.path() + "boxes.jsonl").c_str(), 1);
  // The 50 ms probe can only fire if an event loop runs inside ShowMessageBox, which happens only
  // while a box is on screen. An empty text therefore means nothing was shown.
  auto shownText = [] {
    QString text;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&text] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) text = box->text();
    });
    probe.start(50);
    const int answer = ui::ShowMessageBox("Restart the mail client?", "Lumen Calendar", ui::kMbYesNo);
    EXPECT_EQ(answer, ui::kIdYes);
    return text;
  };
  EXPECT_TRUE(shownText().isEmpty());
  // 400 ms leaves room for several 50 ms probes while the box is visible.
  setenv("VELO_MESSAGEBOX_LINGER_MS", "400", 1);
  EXPECT_EQ(shownText(), "Restart the mail client?");
  unsetenv("VELO_MESSAGEBOX_LINGER_MS");
  unsetenv("VELO_MESSAGEBOX_RECORD");
  const std::string record = velotest::Slurp(root.path() + "boxes.jsonl");
  // Lingering or not, both calls are recorded, one line each.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2);
}

// VELO_SCREENSHOT_DIR: a modal dialog and a recorded message box each leave
// one picture named after the program and the dialog; without it, none.
TEST(ScreenshotTest, DialogsPictureThemselvesOnlyWhenAsked) {
  uitest::App();
  velotest::MachineRoot root;
  const std::string folder = root.path() + "shots";
  setenv("VELO_MESSAGEBOX_RECORD", (root.path() + "boxes.jsonl").c_str(), 1);
  // A missing folder sets ec, and the list then comes back empty instead of throwing.
  auto pictures = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  auto run = [] {
    ui::ShowMessageBox("Your plug-ins have been updated.", "Lumen Calendar", 0);
    QDialog probe;
    probe.resize(120, 80);
    // The hook schedules a reject 400 ms after the dialog is shown, so ExecModal returns without a
    // user. The timer is tied to the dialog, so it is dropped if the dialog is destroyed first.
    ui::SetModalHook([](const std::string&, QDialog& shown) { QTimer::singleShot(400, &shown, [&shown] { shown.reject(); }); });
    ui::ExecModal(probe, "Probe");
    ui::SetModalHook(nullptr);
  };
  run();
  EXPECT_TRUE(pictures().empty());

  setenv("VELO_SCREENSHOT_DIR", folder.c_str(), 1);
  run();
  unsetenv("VELO_SCREENSHOT_DIR");
  unsetenv("VELO_MESSAGEBOX_RECORD");
  const auto names = pictures();
  ASSERT_EQ(names.size(), 2u);
  // Each name is a 13-digit prefix, the program name, and the dialog name.
  const std::regex name(R"(\d{13}-test_ui-(MessageBox|Probe)\.png)");
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    QImage image(QString::fromStdString(folder + "/" + n));
    EXPECT_FALSE(image.isNull()) << n;
  }
  EXPECT_NE(names[0].find("MessageBox"), std::string::npos);  // in the order they were shown
  // The grab of the probe dialog has exactly the size it was resized to.
  EXPECT_EQ(QImage(QString::fromStdString(folder + "/" + names[1])).size(), QSize(120, 80));
}

// On screen: plain text, the icon of the style, and the button clicked.
TEST(MessageBoxTest, OnScreenBoxShowsPlainTextAndReturnsTheButton) {
  uitest::App();
  struct Case {
    unsigned style;
    QMessageBox::StandardButton click;
    int expected;
    QMessageBox::Icon icon;
  } cases[] = {
      {ui::kMbIconError, QMessageBox::Ok, ui::kIdOk, QMessageBox::Critical},
      {ui::kMbOkCancel | ui::kMbIconWarning, QMessageBox::Cancel, ui::kIdCancel, QMessageBox::Warning},
      {ui::kMbYesNo | ui::kMbIconQuestion, QMessageBox::No, ui::kIdNo, QMessageBox::Question},
  };
  for (const auto& c : cases) {
    // The starting values differ from every expected value, so the checks also prove that the hook
    // ran.
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString shown;
    // An ASSERT inside the hook only leaves the lambda. The test then still sees the wrong values
    // captured by reference.
    ui::SetModalHook([&](const std::string& name, QDialog& dialog) {
      auto* box = qobject_cast<QMessageBox*>(&dialog);
      ASSERT_EQ(name, "MessageBox");
      ASSERT_NE(box, nullptr);
      format = box->textFormat();
      icon = box->icon();
      shown = box->text();
      // Clicking the standard button closes the box, and ShowMessageBox maps it to the matching
      // id.
      box->button(c.click)->click();
    });
    EXPECT_EQ(ui::ShowMessageBox("<b>not bold</b>", "Lumen Calendar", c.style), c.expected);
    ui::SetModalHook(nullptr);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(shown, "<b>not bold</b>");
  }
}

// The waiting dialog, driven as a user or its owner would.
class LoadingDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { uitest::App(); }
  // The hook is cleared even after a failed test, so later tests show their dialogs for real.
  void TearDown() override { ui::SetModalHook(nullptr); }
  // Runs the dialog; `act` runs inside its modal loop.
  std::intptr_t Run(CTsLoadingDlg& dialog, std::function<void(QDialog&)> act) {
    // act is copied into the hook, which checks that the dialog shown is the loading dialog before
    // acting.
    ui::SetModalHook([act](const std::string& name, QDialog& shown) {
      EXPECT_EQ(name, "CTsLoadingDlg");
      act(shown);
    });
    return dialog.DoModal();
  }
};

TEST_F(LoadingDialogTest, EndsWithTheResultOfEachWayOut) {
  struct Case {
    const char* how;
    std::function<void(CTsLoadingDlg&, QDialog&)> act;
    std::intptr_t expected;
  } cases[] = {
      {"owner ends it", [](CTsLoadingDlg& d, QDialog&) { d.EndDialog(0); }, 0},
      {"Cancel button", [](CTsLoadingDlg&, QDialog& w) { w.findChild<QPushButton*>("cancel")->click(); },
       CTsLoadingDlg::kIdCancel},
      {"Escape",
       [](CTsLoadingDlg&, QDialog& w) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&w, &esc);
       },
       CTsLoadingDlg::kIdCancel},
      {"close box", [](CTsLoadingDlg&, QDialog& w) { w.close(); }, CTsLoadingDlg::kIdOk},
  };
  for (const auto& c : cases) {
    CTsLoadingDlg dialog;
    dialog.SetTexts("Lumen Calendar", "Connecting…", "Cancel");
    bool wasOpen = false;
    EXPECT_EQ(Run(dialog, [&](QDialog& w) {
                // IsWindow is true only while the dialog is open and false again once DoModal
                // returns.
                wasOpen = dialog.IsWindow() && w.isVisible();
                c.act(dialog, w);
              }),
              c.expected)
        << c.how;
    EXPECT_TRUE(wasOpen) << c.how;
    EXPECT_FALSE(dialog.IsWindow()) << c.how;
  }
}

TEST_F(LoadingDialogTest, AnimationRunsThroughTwentyFourFramesAndWraps) {
  CTsLoadingDlg dialog;
  std::vector<int> frames;
  // 26 calls show frames 0 to 23, and then the count wraps: the 25th call gives 0 and the 26th
  // gives 1.
  for (int i = 0; i < 26; ++i) frames.push_back(dialog.OnAnimationTimer());
  EXPECT_EQ(frames[0], 0);
  EXPECT_EQ(frames[23], 23);
  EXPECT_EQ(frames[24], 0);
  EXPECT_EQ(frames[25], 1);

  // While open, the 100 ms timer moves it on.
  int before = -1, after = -1;
  Run(dialog, [&](QDialog&) {
    before = dialog.GetFrame();
    // About 450 ms of a 100 ms timer gives at least 3 steps, with slack for timer delays.
    QTimer::singleShot(450, [&] {
      after = dialog.GetFrame();
      dialog.EndDialog(0);
    });
  });
  EXPECT_EQ(before, 0);  // the counter starts again with each run
  EXPECT_GE(after, 3);
}

TEST_F(LoadingDialogTest, TextsSetWhileOpenShowAtOnce) {
  CTsLoadingDlg dialog;
  dialog.SetTexts("Lumen Calendar", "Connecting…", "Cancel");
  QString title, button, tip;
  Run(dialog, [&](QDialog& w) {
    // Texts set from inside the modal loop must reach the title, the button and the tip at once.
    dialog.SetTexts("Tessel日历", "正在连接", "取消");
    title = w.windowTitle();
    button = w.findChild<QPushButton*>("cancel")->text();
    tip = QString::fromStdString(w.findChild<CColorfulStatic*>("tip")->Text());
    dialog.EndDialog(0);
  });
  EXPECT_EQ(title, "Tessel日历");
  EXPECT_EQ(button, "取消");
  EXPECT_EQ(tip, "正在连接");
}

TEST_F(LoadingDialogTest, OwnerGoingAwayEndsTheLoop) {
  auto dialog = std::make_unique<CTsLoadingDlg>();
  // The dialog is destroyed inside its own modal loop, and DoModal is still expected to return 0.
  EXPECT_EQ(Run(*dialog, [&](QDialog&) { dialog.reset(); }), 0);
  EXPECT_EQ(dialog, nullptr);
}

// Screenshots of both languages, in both units of the tip's height; the tip
// must fit the dialog.
TEST_F(LoadingDialogTest, ScreenshotsInBothLanguages) {
  struct Case {
    std::uint16_t language;
    CTsLoadingDlg::TipUnits units;
    const char* name;
  } cases[] = {
      {2052, CTsLoadingDlg::TipUnits::Pixels, "loading_2052_addin"},
      {1033, CTsLoadingDlg::TipUnits::Pixels, "loading_1033_addin"},
      {2052, CTsLoadingDlg::TipUnits::Points, "loading_2052_setting"},
      {1033, CTsLoadingDlg::TipUnits::Points, "loading_1033_setting"},
  };
  for (const auto& c : cases) {
    // The constructor gets true only for language 2052, and each case reads that language's
    // shipped file.
    CLanguageInfoFile file(c.language == 2052);
    file.SetFile(uitest::ShippedLanguageFile(c.language));
    CTsLoadingDlg dialog(c.units);
    dialog.SetTexts(file.ReadText(lang::kTsrl), file.ReadText(lang::kLoadTips), file.ReadText(lang::kButtonCancel));
    Run(dialog, [&](QDialog& w) {
      auto* tip = w.findChild<CColorfulStatic*>("tip");
      auto* cancel = w.findChild<QPushButton*>("cancel");
      // TextHeightFor gives the height the tip's text needs when wrapped at the tip's width, so
      // the tip must be at least that tall.
      EXPECT_GE(tip->height(), tip->TextHeightFor(tip->width())) << c.name;
      EXPECT_LE(tip->geometry().right(), w.width()) << c.name;
      EXPECT_LE(cancel->geometry().bottom(), w.height()) << c.name;
      // The tip must start to the right of the animation's left edge.
      EXPECT_GT(tip->geometry().left(), CTsLoadingDlg::kAnimationLeft) << c.name;
      // The screenshot is saved under the test programs' artifacts folder before the dialog is
      // ended.
      uitest::SaveScreenshot(w, c.name);
      dialog.EndDialog(0);
    });
  }
}

}  // namespace
