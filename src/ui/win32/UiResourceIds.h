#pragma once
// Resource and control ids of the dialogs that src/ui provides, shared by the
// resource script and the views (plain definitions: the resource compiler
// reads this file too).

// The add-in's waiting dialog and the settings program's (same layout).
#define IDD_LOADING_ADDIN 219
#define IDD_LOADING_SETTING 205
#define IDC_LOADING_TIP 1001

// The add-in's download dialog.
#define IDD_DOWNLOAD 113
#define IDC_DOWNLOAD_INFO1 219
#define IDC_DOWNLOAD_INFO2 220
