#pragma once
// CTsLoadingDlg: the waiting dialog shown while the add-in or the settings
// program waits for the Orra client or the meeting service. A modal dialog
// with a caption, a one-line tip beside a 24-frame animation and a Cancel
// button; its texts may change while it is open.
//
// This class holds the dialog's state, texts and actions and knows no
// toolkit; the view (ILoadingDialogView) only lays out, paints and forwards
// the user's actions. Use it on the UI thread only.

#include <cstdint>
#include <memory>
#include <string>

class CTsLoadingDlg;

class ILoadingDialogView {
 public:
  virtual ~ILoadingDialogView() = default;
  virtual void SetTexts(const std::string& caption, const std::string& tip, const std::string& cancel) = 0;
  // Creates and shows the window and runs a nested loop until End.
  virtual std::intptr_t RunModal() = 0;
  virtual void End(std::intptr_t result) = 0;
  virtual bool IsOpen() const = 0;
  virtual void ShowFrame(int frame) = 0;
};

// The toolkit's view of `dialog` (defined by the view's implementation).
std::unique_ptr<ILoadingDialogView> CreateLoadingDialogView(CTsLoadingDlg& dialog);

class CTsLoadingDlg {
 public:
  static constexpr int kFrameCount = 24;
  static constexpr std::uint32_t kAnimationTimerId = 1;
  static constexpr std::uint32_t kAnimationPeriodMs = 100;
  // Tip text: font height 16 (pixels in the add-in, points in the settings
  // program), normal weight.
  static constexpr int kTipHeight = 16;
  // The animation's left edge in the client area, in pixels.
  static constexpr int kAnimationLeft = 93;
  static constexpr std::intptr_t kIdOk = 1;
  static constexpr std::intptr_t kIdCancel = 2;

  enum class TipUnits { Pixels, Points };

  explicit CTsLoadingDlg(TipUnits units = TipUnits::Pixels);
  ~CTsLoadingDlg();
  CTsLoadingDlg(const CTsLoadingDlg&) = delete;
  CTsLoadingDlg& operator=(const CTsLoadingDlg&) = delete;

  // Stored for the next run; an open window shows them at once.
  void SetTexts(const std::string& caption, const std::string& tip, const std::string& cancel);
  void SetCaption(const std::string& caption);
  void SetTip(const std::string& tip);
  void SetCancelText(const std::string& cancel);
  const std::string& GetCaption() const { return m_strCaption; }
  const std::string& GetTip() const { return m_strTip; }
  const std::string& GetCancelText() const { return m_strCancel; }
  TipUnits GetTipUnits() const { return m_tipUnits; }

  // Runs the dialog modally, owned by the active window, until it is ended;
  // returns the result (kIdCancel for Cancel or Escape, kIdOk for the close
  // box, EndDialog's value otherwise). -1 when it is open already.
  std::intptr_t DoModal();
  // True while the window exists.
  bool IsWindow() const;
  // Ends an open dialog with `result`; nothing when none is open.
  void EndDialog(std::intptr_t result);

  // From the view.
  void OnInitDialog();
  // The animation timer: returns the frame to draw now and advances the
  // counter (23 wraps to 0).
  int OnAnimationTimer();
  void OnCancel();
  void OnClose();
  int GetFrame() const { return m_nFrame; }

 private:
  ILoadingDialogView& View();

  TipUnits m_tipUnits;
  std::string m_strCaption;
  std::string m_strTip;
  std::string m_strCancel;
  int m_nFrame = 0;
  std::unique_ptr<ILoadingDialogView> m_view;
  // Cleared by the destructor: a modal run whose dialog object went away
  // meanwhile returns without touching it.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
