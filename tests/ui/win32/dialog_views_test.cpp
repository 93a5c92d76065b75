// The native waiting dialog under Wine (or Windows): made from its template,
// driven by the messages a user's actions produce (Cancel, Escape, the close
// box) and by its owner, and pictured from its own device context.

#include <windows.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MachineRoot.h"
#include "MessageLoop.h"
#include "TsLoadingDlg.h"
#include "UiResourceIds.h"
#include "Win32Dialogs.h"
#include "Win32DownloadDialog.h"

namespace {

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  ::GetWindowTextW(window, text, 256);
  return text;
}

// A decoded picture (8-bit RGB PNG of one IDAT chunk, unfiltered rows as
// WritePng makes them).
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::uint32_t At(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
};

std::uint32_t BE32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<unsigned char>(s[at + 1]) << 16) | (static_cast<unsigned char>(s[at + 2]) << 8) |
         static_cast<unsigned char>(s[at + 3]);
}

bool ReadPicture(const std::string& path, Picture* picture) {
  const std::string file = velotest::Slurp(path);
  if (file.size() < 33 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  std::string idat;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = BE32(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) return false;
    if (type == "IHDR") {
      picture->width = static_cast<int>(BE32(file, at + 8));
      picture->height = static_cast<int>(BE32(file, at + 12));
    } else if (type == "IDAT") {
      idat += file.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const std::size_t row = 1 + 3 * static_cast<std::size_t>(picture->width);
  std::vector<unsigned char> raw(row * picture->height);
  uLongf size = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), static_cast<uLong>(idat.size())) !=
          Z_OK ||
      size != raw.size())
    return false;
  picture->rgb.clear();
  for (int y = 0; y < picture->height; ++y) {
    if (raw[y * row] != 0) return false;
    picture->rgb.insert(picture->rgb.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return true;
}

class LoadingDialogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dialog.SetTexts("Lumen Calendar", "Connecting Lumen Calendar service,please wait…", "Cancel");
  }
  void TearDown() override { ui::win32::SetModalHook(nullptr); }

  // Runs the dialog with `inside` called from its modal loop.
  std::intptr_t Run(const std::function<void(HWND)>& inside) {
    int calls = 0;
    ui::win32::SetModalHook([&](const std::string& name, HWND dialog) {
      ++calls;
      EXPECT_EQ(name, "CTsLoadingDlg");
      EXPECT_TRUE(m_dialog.IsWindow());
      inside(dialog);
    });
    const std::intptr_t result = m_dialog.DoModal();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(m_dialog.IsWindow());
    return result;
  }

  CTsLoadingDlg m_dialog;
};

TEST_F(LoadingDialogViewTest, UserActionsEndItWithTheirResults) {
  struct Case {
    const char* what;
    std::function<void(HWND)> act;
    std::intptr_t expected;
  };
  const Case cases[] = {
      {"Cancel button",
       [](HWND d) {
         ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                        reinterpret_cast<LPARAM>(::GetDlgItem(d, IDCANCEL)));
       },
       CTsLoadingDlg::kIdCancel},
      // The dialog manager's keyboard handling turns Escape into IDCANCEL.
      {"Escape", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0); },
       CTsLoadingDlg::kIdCancel},
      {"close box", [](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, CTsLoadingDlg::kIdOk},
      // Enter presses nothing: id 1 is ignored, the dialog stays until its owner ends it.
      {"Enter, then the owner ends it",
       [this](HWND d) {
         ::SendMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
         EXPECT_TRUE(m_dialog.IsWindow());
         m_dialog.EndDialog(0);
       },
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.act), c.expected) << c.what;
}

TEST_F(LoadingDialogViewTest, TemplateTextsAndAnimation) {
  Run([this](HWND d) {
    // Template 219 in dialog units: 230 x 70, Cancel at 86,51 size 58 x 15.
    RECT size{0, 0, 230, 70};
    ::MapDialogRect(d, &size);
    RECT client{};
    ::GetClientRect(d, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    // Places and sizes map separately, as the dialog manager maps them.
    RECT cancel{86, 51, 58, 15};
    ::MapDialogRect(d, &cancel);
    RECT actual{};
    ::GetWindowRect(::GetDlgItem(d, IDCANCEL), &actual);
    ::MapWindowPoints(nullptr, d, reinterpret_cast<POINT*>(&actual), 2);
    EXPECT_EQ(actual.left, cancel.left);
    EXPECT_EQ(actual.top, cancel.top);
    EXPECT_EQ(actual.right - actual.left, cancel.right);
    EXPECT_EQ(actual.bottom - actual.top, cancel.bottom);

    EXPECT_EQ(TextOf(d), L"Lumen Calendar");
    EXPECT_EQ(TextOf(::GetDlgItem(d, IDC_LOADING_TIP)), L"Connecting Lumen Calendar service,please wait…");
    EXPECT_EQ(TextOf(::GetDlgItem(d, IDCANCEL)), L"Cancel");
    // Texts set while it is open show at once.
    m_dialog.SetTexts("Tessel日历", "正在连接", "取消");
    EXPECT_EQ(TextOf(d), L"Tessel日历");
    EXPECT_EQ(TextOf(::GetDlgItem(d, IDC_LOADING_TIP)), L"正在连接");
    EXPECT_EQ(TextOf(::GetDlgItem(d, IDCANCEL)), L"取消");

    // The animation timer's message draws a frame and advances the counter,
    // 23 wrapping to 0.
    const int first = m_dialog.GetFrame();
    for (int i = 0; i < CTsLoadingDlg::kFrameCount; ++i) ::SendMessageW(d, WM_USER + 100, 0, 0);
    EXPECT_EQ(m_dialog.GetFrame(), first);
    ::SendMessageW(d, WM_USER + 100, 0, 0);
    EXPECT_EQ(m_dialog.GetFrame(), (first + 1) % CTsLoadingDlg::kFrameCount);
    m_dialog.EndDialog(0);
  });
}

TEST_F(LoadingDialogViewTest, PicturesShowTheDialogItself) {
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("velo-shots-" + std::to_string(::GetCurrentProcessId()))).string();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  velotest::SetEnv("VELO_SCREENSHOT_DIR", folder);
  const std::string direct = folder + "\\direct.png";
  POINT band{};
  POINT tipArea{};
  RECT frame{};
  Run([&](HWND d) {
    ::GetWindowRect(d, &frame);
    // The white client area at the tip's left end, and the band under it.
    POINT origin{0, 0};
    ::ClientToScreen(d, &origin);
    RECT tip{98, 18, 98 + 4, 18 + 4};
    ::MapDialogRect(d, &tip);
    tipArea = POINT{tip.left + origin.x - frame.left, tip.top + origin.y - frame.top};
    RECT b{2, 47 + 2, 2 + 4, 47 + 4};
    ::MapDialogRect(d, &b);
    band = POINT{b.left + origin.x - frame.left, b.top + origin.y - frame.top};
    std::string error;
    EXPECT_TRUE(ui::win32::SaveWindowPicture(d, direct, &error)) << error;
    // The picture the program takes by itself, a moment after it started.
    EXPECT_TRUE(velotest::WaitUntil([&] {
      os::RunMessageLoopUntil([] { return false; }, 20);
      std::error_code ignored;
      for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().filename().string().find("-CTsLoadingDlg.png") != std::string::npos) return true;
      return false;
    }, std::chrono::milliseconds(5000)));
    m_dialog.EndDialog(0);
  });
  velotest::SetEnv("VELO_SCREENSHOT_DIR", std::nullopt);

  Picture picture;
  ASSERT_TRUE(ReadPicture(direct, &picture));
  EXPECT_EQ(picture.width, frame.right - frame.left);
  EXPECT_EQ(picture.height, frame.bottom - frame.top);
  // The client area is painted white; the band keeps the face colour: the
  // picture holds the dialog's own painting, not a background.
  EXPECT_EQ(picture.At(tipArea.x, tipArea.y), 0xFFFFFFu);
  EXPECT_EQ(picture.At(band.x, band.y), static_cast<std::uint32_t>(
                                                 (GetRValue(::GetSysColor(COLOR_3DFACE)) << 16) |
                                                 (GetGValue(::GetSysColor(COLOR_3DFACE)) << 8) |
                                                 GetBValue(::GetSysColor(COLOR_3DFACE))));
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// The download dialog's window: template 113 with the texts it is given; the
// button reports the download and ends with IDOK, Escape and the close box
// end with IDCANCEL and download nothing.
TEST(DownloadDialogViewTest, ButtonDownloadsEscapeAndCloseBoxDoNot) {
  const ui::win32::DownloadDialogTexts texts{"Lumen Calendar", "Unable to bind account",
                                             "Old Orra version detected, please update and try again",
                                             "Download new version"};
  struct Case {
    const char* what;
    std::function<void(HWND)> act;
    std::intptr_t expected;
    int downloads;
  };
  const Case cases[] = {
      {"download button", [](HWND d) { ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); }, IDOK, 1},
      {"Escape", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_ESCAPE, 0); }, IDCANCEL, 0},
      {"close box", [](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL, 0},
  };
  for (const Case& c : cases) {
    int downloads = 0;
    int hooked = 0;
    ui::win32::SetModalHook([&](const std::string& name, HWND d) {
      ++hooked;
      EXPECT_EQ(name, "COrraDownloadDialog");
      EXPECT_EQ(TextOf(d), L"Lumen Calendar");
      EXPECT_EQ(TextOf(::GetDlgItem(d, IDC_DOWNLOAD_INFO1)), L"Unable to bind account");
      EXPECT_EQ(TextOf(::GetDlgItem(d, IDC_DOWNLOAD_INFO2)), L"Old Orra version detected, please update and try again");
      EXPECT_EQ(TextOf(::GetDlgItem(d, IDOK)), L"Download new version");
      RECT size{0, 0, 280, 127};
      ::MapDialogRect(d, &size);
      RECT client{};
      ::GetClientRect(d, &client);
      EXPECT_EQ(client.right, size.right);
      EXPECT_EQ(client.bottom, size.bottom);
      c.act(d);
    });
    EXPECT_EQ(ui::win32::RunDownloadDialog(texts, [&] { ++downloads; }), c.expected) << c.what;
    EXPECT_EQ(downloads, c.downloads) << c.what;
    EXPECT_EQ(hooked, 1) << c.what;
  }
  ui::win32::SetModalHook(nullptr);
}

}  // namespace
