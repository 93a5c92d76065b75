// The waiting dialog and the download dialog as the user sees them, in both
// languages: screenshots kept under <build>/tests/artifacts (not committed),
// and the download dialog's button and Escape.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>

#include "ColorfulStatic.h"
#include "MachineRoot.h"
#include "OrraDialog.h"
#include "OrraDownloadDialog.h"
#include "PlatformTestLog.h"
#include "PluginsPlatform.h"
#include "QtSupport.h"
#include "TestApplication.h"

namespace {

namespace fs = std::filesystem;
using platformtest::LogCapture;

void App() { velotest::TestApplication(); }

// Returns a path under <test binary dir>/artifacts. create_directories makes any missing parents,
// does nothing when the folder exists and throws if it cannot be made.
std::string ArtifactPath(const std::string& name) {
  const fs::path dir = fs::path(velotest::TestBinDir()) / "artifacts";
  fs::create_directories(dir);
  return (dir / name).string();
}

// Saves the dialog's picture and checks that it is more than one colour.
void Shoot(QDialog& dialog, const std::string& name) {
  // Lets pending layout and paint events run before the grab, so the picture is not taken of an
  // unpainted window.
  QApplication::processEvents();
  const QImage image = dialog.grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(QString::fromStdString(ArtifactPath(name))));
  // Every second pixel in both directions is compared with the top-left one, stopping at the first
  // difference. A grab in one flat colour, such as an empty window, fails.
  QRgb first = image.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < image.height() && !varied; y += 2)
    for (int x = 0; x < image.width() && !varied; x += 2) varied = image.pixel(x, y) != first;
  EXPECT_TRUE(varied) << name;
}

// One parameter set per language: the language override, the screenshot file suffix, and the title
// and info1 text the dialogs must show in that language.
struct Language {
  int override;  // as the settings program's command line sets it
  const char* suffix;
  const char* tsrl;
  const char* info1;
};

class DialogScreenshots : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    // Set before the platform is built and initialised, so the language file it loads follows the
    // override. TearDown puts 0 back.
    CPluginsPlatform::SetLanguageOverride(GetParam().override);
    App();
    m_platform = std::make_unique<CPluginsPlatform>();
    m_platform->Init(nullptr);
  }
  void TearDown() override {
    // The hook is cleared so that no later test's modal dialog runs a lambda that captured this
    // test's locals.
    ui::SetModalHook(nullptr);
    CPluginsPlatform::SetLanguageOverride(0);
    m_platform.reset();
  }
  velotest::MachineRoot m_root;
  std::unique_ptr<CPluginsPlatform> m_platform;
};

class NoFinish : public IOperationFinish {
 public:
  void OnOperateFinish(const std::string&, std::int32_t) override {}
};

TEST_P(DialogScreenshots, WaitingDialog) {
  NoFinish finish;
  ASSERT_TRUE(os::WindowSystem::Default().RegisterWindowClass(CCOrraDialog::kClassName));
  CCOrraDialog window(*m_platform, finish);
  ASSERT_TRUE(window.Create());
  std::string title;
  // The hook acts as the user while the dialog is modal: it records the title, saves the
  // screenshot and clicks every button so the dialog ends and the call returns.
  ui::SetModalHook([&](const std::string&, QDialog& dialog) {
    title = dialog.windowTitle().toStdString();
    Shoot(dialog, std::string("waiting_dialog_") + GetParam().suffix + ".png");
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) b->click();
  });
  window.showWaittingDialog(true, 0, 0);
  EXPECT_EQ(title, GetParam().tsrl);
}

TEST_P(DialogScreenshots, DownloadDialog) {
  // A link opened from the download button goes to a program that does nothing; the variable is
  // removed at the end of the test.
  setenv("VELO_URL_HANDLER", "/bin/true", 1);
  COrraDownloadDialog model(m_platform->GetLanguageFile());
  std::string info1, title;
  ui::SetModalHook([&](const std::string& name, QDialog& dialog) {
    EXPECT_EQ(name, "COrraDownloadDialog");
    title = dialog.windowTitle().toStdString();
    if (auto* s = dialog.findChild<CColorfulStatic*>("info1")) info1 = s->Text();
    // info2 must show its text literally and never read it as rich text.
    EXPECT_EQ(dialog.findChild<QLabel*>("info2")->textFormat(), Qt::PlainText);
    Shoot(dialog, std::string("download_dialog_") + GetParam().suffix + ".png");
    dialog.findChild<QPushButton*>("download")->click();
  });
  LogCapture log;
  EXPECT_EQ(model.DoModal(), COrraDownloadDialog::kIdOk);
  EXPECT_EQ(title, GetParam().tsrl);
  EXPECT_EQ(info1, GetParam().info1);
  EXPECT_TRUE(log.Has(std::string("OpnURL:") + COrraDownloadDialog::kDownloadSite));

  // Escape closes it without opening anything.
  ui::SetModalHook([](const std::string&, QDialog& dialog) { dialog.reject(); });
  LogCapture second;
  EXPECT_EQ(model.DoModal(), COrraDownloadDialog::kIdCancel);
  EXPECT_FALSE(second.Has("OpnURL:"));
  unsetenv("VELO_URL_HANDLER");
}

// The suffix names the two instances, zh and en.
INSTANTIATE_TEST_SUITE_P(BothLanguages, DialogScreenshots,
                         ::testing::Values(Language{1, "zh", "Tessel日历", "无法绑定帐号"},
                                           Language{2, "en", "Lumen Calendar", "Unable to bind account"}),
                         [](const auto& info) { return std::string(info.param.suffix); });

}  // namespace
